// The build machine's twin of the emulation shim (NoPidfdShim.cpp): empty.
// The tests preload the shim by a path with "$LIB" in it, which the dynamic
// loader of each architecture replaces with its own library folder, so that
// the emulated programs load the shim and the build machine's programs that
// the tests start (X servers, indiserver, stm32flash, Python) load this
// instead of printing that the shim cannot be preloaded.
