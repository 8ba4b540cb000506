// Stand-ins of the sound package: none remain. The sound library is
// fmod*.cpp and fsb.cpp, libsd is libsd.cpp, the sound driver sdrdrv.cpp and
// the ADX stream player adx.cpp.
