# The direct path's QUIC library: ngtcp2 and its GnuTLS crypto library, built
# from Debian's source package with the project's patch (scripts/ngtcp2/) as
# static libraries. Targets: qm::ngtcp2, qm::ngtcp2_crypto_gnutls.
#
# On Linux it is built in the build tree, and the system's ngtcp2 headers may
# be installed as well: the patched ones come first on the include path, and a
# check program proves it at configure time. The Windows build takes it, with
# GnuTLS and the libraries below it, from the prefix of scripts/windows/deps.sh.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/ngtcp2_check.cpp)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
add_library(qm::gnutls INTERFACE IMPORTED GLOBAL)
if(WIN32)
  set(QM_NGTCP2_PREFIX ${QM_WIN_PREFIX})
  # Linked into the program like every Windows library.
  set_target_properties(qm::gnutls PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::GNUTLS)
else()
  set(QM_NGTCP2_DIR ${PROJECT_BINARY_DIR}/ngtcp2)
  set(QM_NGTCP2_PREFIX ${QM_NGTCP2_DIR}/prefix)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/scripts/ngtcp2/build.sh ${PROJECT_SOURCE_DIR}/scripts/ngtcp2/ngtcp2.patch)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/ngtcp2/build.sh ${QM_NGTCP2_DIR} RESULT_VARIABLE ngtcp2_result)
  if(NOT ngtcp2_result EQUAL 0)
    message(FATAL_ERROR "the patched ngtcp2 could not be built (see the lines above; -DQM_NGTCP2=OFF builds without it)")
  endif()
  # The program opens GnuTLS when it first needs it (src/net/direct/gnutls_library_linux.cpp):
  # the crypto library brings its headers only; tests may link the library itself.
  set_target_properties(qm::gnutls PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${GNUTLS_INCLUDE_DIRS}")
endif()

add_library(qm::ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(qm::ngtcp2 PROPERTIES
  IMPORTED_LOCATION ${QM_NGTCP2_PREFIX}/lib/libngtcp2_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${QM_NGTCP2_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(qm::ngtcp2_crypto_gnutls STATIC IMPORTED GLOBAL)
set_target_properties(qm::ngtcp2_crypto_gnutls PROPERTIES
  IMPORTED_LOCATION ${QM_NGTCP2_PREFIX}/lib/libngtcp2_crypto_gnutls_static.a
  INTERFACE_LINK_LIBRARIES "qm::ngtcp2;qm::gnutls")

if(CMAKE_CROSSCOMPILING)
  # Compiled and linked only: the patched headers and the libraries fit.
  try_compile(ngtcp2_check_compiled
    SOURCES ${PROJECT_SOURCE_DIR}/cmake/ngtcp2_check.cpp
    LINK_LIBRARIES qm::ngtcp2_crypto_gnutls PkgConfig::GNUTLS
    CXX_STANDARD 20
    OUTPUT_VARIABLE ngtcp2_check_compile_output)
  set(ngtcp2_check_run 0)
else()
  try_run(ngtcp2_check_run ngtcp2_check_compiled
    SOURCES ${PROJECT_SOURCE_DIR}/cmake/ngtcp2_check.cpp
    LINK_LIBRARIES qm::ngtcp2_crypto_gnutls PkgConfig::GNUTLS
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE ngtcp2_check_compile_output
    RUN_OUTPUT_VARIABLE ngtcp2_check_run_output)
endif()
if(NOT ngtcp2_check_compiled)
  message(FATAL_ERROR "the patched ngtcp2 is not usable:\n${ngtcp2_check_compile_output}")
endif()
if(NOT ngtcp2_check_run EQUAL 0)
  message(FATAL_ERROR "the patched ngtcp2 failed its check: ${ngtcp2_check_run_output}")
endif()
message(STATUS "ngtcp2: the patched build in ${QM_NGTCP2_PREFIX}")
