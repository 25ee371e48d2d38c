# Libraries from Debian packages that the engine calls (installed by tools/test).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(OpenSSL REQUIRED)
# Source lines of crash texts (elfutils).
pkg_check_modules(DW REQUIRED IMPORTED_TARGET libdw)

target_link_libraries(qv_lib PUBLIC PkgConfig::ZSTD)
target_link_libraries(qv_crypto PUBLIC PkgConfig::SODIUM)
target_link_libraries(qv_os PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::DW)
