# linux_arm64 from an amd64 Debian machine, through multiarch: Debian's GNU cross compiler
# (g++-aarch64-linux-gnu) links the :arm64 packages' archives from /usr/lib/aarch64-linux-gnu,
# found through their own pkg-config files. What runs during the build (protoc,
# grpc_cpp_plugin) stays the machine's own. scripts/install-deps.sh installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
# The Debian architecture: scripts/build-curl.sh builds libcurl for it.
set(VALTORRA_DEB_ARCH arm64)
