# Cross-builds for 64-bit ARM Linux with Debian's crossbuild-essential-arm64, and runs what ctest
# runs under qemu-user (scripts/test-arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DMARIADB_SERVER_INCLUDE_DIR=<libmariadbd-dev:arm64's include/mariadb/server>
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# A Cortex-A72 is ARMv8.0 with no extensions beyond the base ones, the least a Debian arm64
# machine has; qemu's default "max" processor would run instructions real ones lack.
set(ZELVORA_QEMU_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "The arm64 libraries qemu-aarch64 runs with (-L)")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${ZELVORA_QEMU_SYSROOT} -cpu cortex-a72)
