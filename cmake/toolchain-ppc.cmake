# The board's own architecture: 32-bit big-endian PowerPC (Debian's
# g++-powerpc-linux-gnu), test programs run under qemu-ppc.
#
#   cmake -S . -B build/ppc -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-ppc.cmake
#
# scripts/setup-cross.sh puts qemu-ppc 10 in /opt/zk-qemu; Debian 12's own
# qemu-user 7.2 dies with SIGILL inside libm (sin, cos, atan2), so it is used
# only when named explicitly with -DQEMU_PPC=...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(ZK_CROSS_TRIPLE powerpc-linux-gnu)
set(CMAKE_C_COMPILER ${ZK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZK_CROSS_TRIPLE}-g++)
set(CMAKE_ASM_COMPILER ${ZK_CROSS_TRIPLE}-gcc)
set(ZK_CROSS_SYSROOT /usr/${ZK_CROSS_TRIPLE})

set(CMAKE_FIND_ROOT_PATH ${ZK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static programs: no dynamic loader, so under qemu nothing but the program
# itself, its stack and its heap occupy the guest's 32-bit address space (the
# ppc32 loader would put the shared libraries just below 0x10000000, among the
# board's module windows), and each test process starts in half the time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT QEMU_PPC)
  if(DEFINED ENV{ZK_QEMU_DIR})
    set(zk_qemu_dir $ENV{ZK_QEMU_DIR})
  else()
    set(zk_qemu_dir /opt/zk-qemu)
  endif()
  find_program(QEMU_PPC qemu-ppc PATHS ${zk_qemu_dir}/usr/bin NO_DEFAULT_PATH)
endif()
if(NOT QEMU_PPC)
  message(FATAL_ERROR "qemu-ppc not found: run scripts/setup-cross.sh or pass -DQEMU_PPC=/path/to/qemu-ppc")
endif()
# -L only matters for a program someone links dynamically after all.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PPC} -L ${ZK_CROSS_SYSROOT})
