# Libraries from the Debian packages listed in scripts/packages.txt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(tl-expected REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(Boost 1.74 REQUIRED)
if(WIN32)
  # Boost.Asio's Windows sockets.
  set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
endif()
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
if(NOT WIN32)
  # H.264 for the Linux virtual screen (libavcodec's libx264 encoder).
  pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)
  # Its headers alone, for code that opens the libraries when first needed.
  add_library(qm_libav_headers INTERFACE)
  target_include_directories(qm_libav_headers SYSTEM INTERFACE ${LIBAV_INCLUDE_DIRS})
  add_library(qm::libav_headers ALIAS qm_libav_headers)
  # The Linux desktop session: D-Bus, the screen's PipeWire stream and its colour conversion.
  pkg_check_modules(SDBUS REQUIRED IMPORTED_TARGET sdbus-c++)
  pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
  pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)
  target_include_directories(qm_libav_headers SYSTEM INTERFACE ${SWSCALE_INCLUDE_DIRS})
  # The same-size pictures' colour conversion (no pkg-config file in Debian).
  find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(YUV_LIBRARY yuv REQUIRED)
  add_library(qm_yuv INTERFACE)
  target_include_directories(qm_yuv SYSTEM INTERFACE ${YUV_INCLUDE_DIR})
  target_link_libraries(qm_yuv INTERFACE ${YUV_LIBRARY})
  # The session's keymap, as its apps' keyboards get it.
  pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
endif()
find_package(OpenSSL 3 REQUIRED)
if(NOT WIN32)
  # D-Bus, PipeWire and libyuv for the desktop session, opened at their first call.
  include(${CMAKE_CURRENT_LIST_DIR}/lazy_library.cmake)
  qm_lazy_library(qm_lazy_sdbus SONAME libsdbus-c++.so.1 LIBRARY PkgConfig::SDBUS
                  SYMBOLS ${CMAKE_CURRENT_LIST_DIR}/lazy/libsdbus-c++.so.1.symbols)
  qm_lazy_library(qm_lazy_pipewire SONAME libpipewire-0.3.so.0 LIBRARY PkgConfig::PIPEWIRE
                  SYMBOLS ${CMAKE_CURRENT_LIST_DIR}/lazy/libpipewire-0.3.so.0.symbols)
  qm_lazy_library(qm_lazy_yuv SONAME libyuv.so.0 LIBRARY qm_yuv SYMBOLS ${CMAKE_CURRENT_LIST_DIR}/lazy/libyuv.so.0.symbols)
endif()

# The direct path's QUIC library, patched (built in the build tree on Linux,
# in the Windows prefix by scripts/windows/deps.sh).
option(QM_NGTCP2 "build with the patched ngtcp2 from Debian's source package" ON)
if(QM_NGTCP2)
  include(${CMAKE_CURRENT_LIST_DIR}/ngtcp2.cmake)
endif()
