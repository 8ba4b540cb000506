// Stand-ins of the recompiler package: none are left.
