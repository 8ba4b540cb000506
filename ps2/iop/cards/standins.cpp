// Stand-ins of the memory cards and the controller manager: none remain.
