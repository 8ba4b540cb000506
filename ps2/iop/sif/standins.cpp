// Stand-ins of the SIF package: none remain. The IOP side of the link
// (sifcmd, sifman and sio2man for IOP code, the RPC servers on the IOP)
// lives in iop_rpc.cpp, iop_sifcmd.cpp and sio2.cpp.
