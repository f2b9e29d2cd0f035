# Cross build for the camera's processor (ARM64) on a Debian host with the arm64 architecture
# added: crossbuild-essential-arm64 and the arm64 -dev packages of the libraries, which install
# beside the host's own under /usr/lib/aarch64-linux-gnu and /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and packages of the target only; programs (pkg-config) of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests run under qemu-user. Its library prefix is / (the multiarch libraries), not the cross
# toolchain's /usr/aarch64-linux-gnu: that loader meets the multiarch libc6:arm64 of another
# version, and the first pthread_create then spins forever.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
