# What the PowerPC build (cmake/toolchain-ppc.cmake, scripts/test-cross.sh)
# leaves out, each with its reason. Everything not named here is built for the
# board's architecture and its tests run under qemu-ppc; a test that fails only
# there points at a byte-order or word-size fault in the code.
#
#   zk_cross_exclude(<top-level folder | library or test target> "<reason>")
#
# Leaving out a library means leaving out everything that links it, too.

zk_cross_exclude(bench "Google Benchmark is installed for the host only; speed under emulation means nothing")
zk_cross_exclude(fuzz "libFuzzer needs clang's host runtime")
zk_cross_exclude(testrun "links the embedded CPython 2.7, which exists for x86-64 only (no PowerPC build of it here)")
zk_cross_exclude(test_testrun "links zk_testrun (the embedded CPython 2.7, x86-64 only)")
zk_cross_exclude(test_testrun_python "links zk_testrun (the embedded CPython 2.7, x86-64 only)")
