# The direct path's QUIC library: ngtcp2 and its GnuTLS crypto library, built
# from Debian's source package with the project's patch (scripts/ngtcp2/) as
# static libraries in the build tree. Targets: qm::ngtcp2, qm::ngtcp2_crypto_gnutls.
#
# The system's ngtcp2 headers may be installed as well; the patched ones come
# first on the include path, and a check program proves it at configure time.
set(QM_NGTCP2_DIR ${PROJECT_BINARY_DIR}/ngtcp2)
set(QM_NGTCP2_PREFIX ${QM_NGTCP2_DIR}/prefix)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/scripts/ngtcp2/build.sh ${PROJECT_SOURCE_DIR}/scripts/ngtcp2/ngtcp2.patch
  ${PROJECT_SOURCE_DIR}/cmake/ngtcp2_check.cpp)

execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/ngtcp2/build.sh ${QM_NGTCP2_DIR} RESULT_VARIABLE ngtcp2_result)
if(NOT ngtcp2_result EQUAL 0)
  message(FATAL_ERROR "the patched ngtcp2 could not be built (see the lines above; -DQM_NGTCP2=OFF builds without it)")
endif()

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# The program opens GnuTLS when it first needs it (src/direct/gnutls_linux.cpp):
# the crypto library brings its headers only; tests may link the library itself.
add_library(qm::gnutls_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(qm::gnutls_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${GNUTLS_INCLUDE_DIRS}")

add_library(qm::ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(qm::ngtcp2 PROPERTIES
  IMPORTED_LOCATION ${QM_NGTCP2_PREFIX}/lib/libngtcp2_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${QM_NGTCP2_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(qm::ngtcp2_crypto_gnutls STATIC IMPORTED GLOBAL)
set_target_properties(qm::ngtcp2_crypto_gnutls PROPERTIES
  IMPORTED_LOCATION ${QM_NGTCP2_PREFIX}/lib/libngtcp2_crypto_gnutls_static.a
  INTERFACE_LINK_LIBRARIES "qm::ngtcp2;qm::gnutls_headers")

try_run(ngtcp2_check_run ngtcp2_check_compiled
  SOURCES ${PROJECT_SOURCE_DIR}/cmake/ngtcp2_check.cpp
  LINK_LIBRARIES qm::ngtcp2_crypto_gnutls PkgConfig::GNUTLS
  CXX_STANDARD 20
  COMPILE_OUTPUT_VARIABLE ngtcp2_check_compile_output
  RUN_OUTPUT_VARIABLE ngtcp2_check_run_output)
if(NOT ngtcp2_check_compiled)
  message(FATAL_ERROR "the patched ngtcp2 is not usable:\n${ngtcp2_check_compile_output}")
endif()
if(NOT ngtcp2_check_run EQUAL 0)
  message(FATAL_ERROR "the patched ngtcp2 failed its check: ${ngtcp2_check_run_output}")
endif()
message(STATUS "ngtcp2: the patched build in ${QM_NGTCP2_PREFIX}")
