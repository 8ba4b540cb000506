// Stand-ins of the disc package: none remain.
