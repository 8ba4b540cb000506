// The host servers behind the SIF.
