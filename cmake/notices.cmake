# The open-source notices that `licences` prints, made from the parts this
# build links, for the platform it is built for.
#
# Every library a target of this project links (directly, or loads at run
# time by name) has one qm_notice() below; its licence text is the copyright
# file of the Debian package the library comes from (the Windows libraries are
# built from the same Debian sources; never a metapackage's, whose file is about
# the packaging alone), read when the build is configured, with each common
# licence it points to given once. A part whose file covers far more than the
# program takes (Boost's lists every file of every library, 2 MB) names its
# LICENCE, and its text is that licence's stand-alone paragraph of the file. A
# test checks that every library the built program loads is named here.
#
# qm_notice(<name> PACKAGE <debian package> URL <where it comes from>
#           [PLATFORMS linux windows] [VERSION_VAR <cmake variable>]
#           [COPYRIGHT <file>] [LICENCE <licence short name>] [LIBS <library name stems>...])

set(QM_NOTICES "")

function(qm_notice name)
  cmake_parse_arguments(N "" "PACKAGE;URL;VERSION_VAR;COPYRIGHT;LICENCE" "PLATFORMS;LIBS" ${ARGN})
  if(NOT N_PLATFORMS)
    set(N_PLATFORMS linux windows)
  endif()
  if(WIN32)
    set(here windows)
  else()
    set(here linux)
  endif()
  if(NOT here IN_LIST N_PLATFORMS)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  list(APPEND QM_NOTICES ${id})
  set(QM_NOTICES ${QM_NOTICES} PARENT_SCOPE)
  set(QM_NOTICE_${id}_NAME "${name}" PARENT_SCOPE)
  set(QM_NOTICE_${id}_URL "${N_URL}" PARENT_SCOPE)
  set(QM_NOTICE_${id}_LIBS "${N_LIBS}" PARENT_SCOPE)
  set(QM_NOTICE_${id}_LICENCE "${N_LICENCE}" PARENT_SCOPE)
  # The version the build found, else the Debian package's.
  set(version "")
  if(N_VERSION_VAR AND DEFINED ${N_VERSION_VAR})
    set(version "${${N_VERSION_VAR}}")
  endif()
  if(version STREQUAL "" AND N_PACKAGE)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${N_PACKAGE} OUTPUT_VARIABLE version ERROR_QUIET)
    # Debian's epoch, revision and repacking marks are not the upstream version.
    string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
    string(REGEX REPLACE "-[^-]*$" "" version "${version}")
    string(REGEX REPLACE "[.+~](dfsg|ds|git).*$" "" version "${version}")
  endif()
  set(QM_NOTICE_${id}_VERSION "${version}" PARENT_SCOPE)
  if(N_COPYRIGHT)
    set(file "${N_COPYRIGHT}")
  else()
    set(file "/usr/share/doc/${N_PACKAGE}/copyright")
  endif()
  if(NOT EXISTS "${file}")
    message(WARNING "open-source notices: no licence text for ${name} (${file}); install ${N_PACKAGE}")
    set(file "")
  endif()
  set(QM_NOTICE_${id}_FILE "${file}" PARENT_SCOPE)
endfunction()

qm_notice("JSON for Modern C++" PACKAGE nlohmann-json3-dev URL https://github.com/nlohmann/json
          VERSION_VAR nlohmann_json_VERSION)
qm_notice("expected" PACKAGE libexpected-dev URL https://github.com/TartanLlama/expected
          VERSION_VAR tl-expected_VERSION)
qm_notice("Boost" PACKAGE libboost${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}-dev URL https://www.boost.org
          VERSION_VAR Boost_VERSION_STRING LICENCE BSL-1.0)
qm_notice("utf8proc" PACKAGE libutf8proc2 URL https://github.com/JuliaStrings/utf8proc VERSION_VAR UTF8PROC_VERSION
          LIBS utf8proc)
qm_notice("RE2" PACKAGE libre2-9 URL https://github.com/google/re2 LIBS re2)
qm_notice("OpenSSL" PACKAGE libssl3 URL https://www.openssl.org VERSION_VAR OPENSSL_VERSION LIBS ssl crypto)
qm_notice("libqrencode" PACKAGE libqrencode4 URL https://fukuchi.org/works/qrencode/ VERSION_VAR QRENCODE_VERSION
          LIBS qrencode)
qm_notice("libpng" PACKAGE libpng16-16 URL http://www.libpng.org/pub/png/libpng.html VERSION_VAR PNG_VERSION
          LIBS png16 png)
qm_notice("zlib" PACKAGE zlib1g URL https://zlib.net VERSION_VAR ZLIB_VERSION_STRING LIBS z)
qm_notice("GnuTLS" PACKAGE libgnutls30 URL https://www.gnutls.org VERSION_VAR GNUTLS_VERSION LIBS gnutls)
qm_notice("Nettle" PACKAGE libnettle8 URL https://www.lysator.liu.se/~nisse/nettle/ LIBS nettle hogweed)
qm_notice("GMP" PACKAGE libgmp10 URL https://gmplib.org LIBS gmp)
qm_notice("libtasn1" PACKAGE libtasn1-6 URL https://www.gnu.org/software/libtasn1/ LIBS tasn1)
set(qm_ngtcp2_copyright "${PROJECT_BINARY_DIR}/ngtcp2/src/debian/copyright")
if(NOT EXISTS "${qm_ngtcp2_copyright}")
  # A Windows build takes the Linux build's unpacked source beside it.
  file(GLOB qm_ngtcp2_found /usr/share/doc/libngtcp2-*/copyright "${PROJECT_BINARY_DIR}/../*/ngtcp2/src/debian/copyright")
  set(qm_ngtcp2_copyright "${qm_ngtcp2_found}")
  list(LENGTH qm_ngtcp2_found qm_ngtcp2_count)
  if(qm_ngtcp2_count GREATER 0)
    list(GET qm_ngtcp2_found 0 qm_ngtcp2_copyright)
  endif()
endif()
qm_notice("ngtcp2, with this project's patch" PACKAGE libngtcp2-dev URL https://github.com/ngtcp2/ngtcp2
          COPYRIGHT "${qm_ngtcp2_copyright}" LIBS ngtcp2)
qm_notice("The GNU C++ library (libstdc++)" PACKAGE libstdc++6 URL https://gcc.gnu.org LIBS stdc++ gcc_s)
qm_notice("MinGW-w64 runtime" PACKAGE mingw-w64-common URL https://www.mingw-w64.org PLATFORMS windows
          LIBS winpthread)
qm_notice("Wayland" PACKAGE libwayland-client0 URL https://wayland.freedesktop.org PLATFORMS linux
          VERSION_VAR WAYLAND_VERSION LIBS wayland-client)
qm_notice("libffi" PACKAGE libffi8 URL https://sourceware.org/libffi/ PLATFORMS linux LIBS ffi)
qm_notice("FFmpeg (libavcodec, libavutil, libswscale)" PACKAGE libavcodec59 URL https://ffmpeg.org PLATFORMS linux
          LIBS avcodec avutil swscale)
qm_notice("x264" PACKAGE libx264-164 URL https://www.videolan.org/developers/x264.html PLATFORMS linux LIBS x264)
qm_notice("x265" PACKAGE libx265-199 URL https://www.videolan.org/developers/x265.html PLATFORMS linux LIBS x265)
qm_notice("libyuv" PACKAGE libyuv0 URL https://chromium.googlesource.com/libyuv/libyuv/ PLATFORMS linux LIBS yuv)
qm_notice("PipeWire" PACKAGE libpipewire-0.3-0 URL https://pipewire.org PLATFORMS linux VERSION_VAR PIPEWIRE_VERSION
          LIBS pipewire-0.3)
qm_notice("sdbus-c++" PACKAGE libsdbus-c++1 URL https://github.com/Kistler-Group/sdbus-cpp PLATFORMS linux
          VERSION_VAR SDBUS_VERSION LIBS sdbus-c++)
qm_notice("Avahi" PACKAGE libavahi-client3 URL https://avahi.org PLATFORMS linux VERSION_VAR AVAHI_CLIENT_VERSION
          LIBS avahi-client avahi-common)
qm_notice("ALSA library" PACKAGE libasound2 URL https://www.alsa-project.org PLATFORMS linux LIBS asound)

# Writes the notices as the C++ source `out` (from licences.cpp.in), and as
# `libs_out` each library stem with the part that names it, one "stem name" a
# line, for the test that checks the built program against them.
function(qm_write_notices out libs_out)
  if(WIN32)
    set(os Windows)
  else()
    set(os Linux)
  endif()
  set(parts "")
  set(texts "")
  set(libs "")
  set(known "")
  set(n 0)
  foreach(id ${QM_NOTICES})
    set(name "${QM_NOTICE_${id}_NAME}")
    set(line "- ${name}")
    if(NOT QM_NOTICE_${id}_VERSION STREQUAL "")
      string(APPEND line " ${QM_NOTICE_${id}_VERSION}")
    endif()
    string(APPEND line ", ${QM_NOTICE_${id}_URL}")
    set(file "${QM_NOTICE_${id}_FILE}")
    if(file STREQUAL "")
      string(APPEND line ": its licence comes with its source there.\n")
    else()
      file(READ "${file}" text)
      set(key "${file}")
      set(licence "${QM_NOTICE_${id}_LICENCE}")
      if(NOT licence STREQUAL "")
        # The stand-alone paragraph: its "License:" line, then the text's lines, each led by a space.
        string(REPLACE "." "\\." pattern "${licence}")
        string(REPLACE "+" "\\+" pattern "${pattern}")
        string(REGEX MATCH "\nLicense: ${pattern}\n( [^\n]*\n)+" text "${text}")
        if(text STREQUAL "")
          message(FATAL_ERROR "open-source notices: ${file} holds no text of ${licence} for ${name}")
        endif()
        string(SUBSTRING "${text}" 1 -1 text)
        string(APPEND key "#${licence}")
      endif()
      # A text shared by several parts is given once.
      list(FIND known "${key}" at)
      if(at EQUAL -1)
        math(EXPR n "${n} + 1")
        list(APPEND known "${key}")
        set(number ${n})
        if(licence STREQUAL "")
          string(APPEND texts "[${n}] ${name}: copyright and licence\n\n${text}\n")
        else()
          string(APPEND texts "[${n}] ${name}: licence\n\n${text}\n")
        endif()
      else()
        math(EXPR number "${at} + 1")
      endif()
      string(APPEND line ": licence [${number}]")
      if(NOT licence STREQUAL "")
        string(APPEND line " (${licence})")
      elseif(text MATCHES "\nLicense: *([^\n]+)")
        string(APPEND line " (${CMAKE_MATCH_1})")
      endif()
      # The common licences the text only points to.
      string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+_-]*[A-Za-z0-9+]" common "${text}")
      list(REMOVE_DUPLICATES common)
      foreach(c ${common})
        if(NOT EXISTS "${c}" OR IS_DIRECTORY "${c}")
          continue()
        endif()
        get_filename_component(short "${c}" NAME)
        list(FIND known "${c}" at)
        if(at EQUAL -1)
          math(EXPR n "${n} + 1")
          list(APPEND known "${c}")
          file(READ "${c}" common_text)
          string(APPEND texts "[${n}] ${short}\n\n${common_text}\n")
          set(cn ${n})
        else()
          math(EXPR cn "${at} + 1")
        endif()
        string(APPEND line ", with [${cn}] (${short})")
      endforeach()
      string(APPEND line ".\n")
    endif()
    string(APPEND parts "${line}")
    foreach(l ${QM_NOTICE_${id}_LIBS})
      string(APPEND libs "${l} ${name}\n")
    endforeach()
  endforeach()
  set(QM_LICENCES "Quillmere for ${os}: open-source notices\n\nQuillmere is built with the open-source parts below. Each is listed with its version, where it comes from and its licence; the licence texts follow, each given once.\n\nParts\n${parts}\n${texts}")
  if(QM_LICENCES MATCHES "\\)QMLICENCES")
    message(FATAL_ERROR "open-source notices: a licence text holds the end of the string it is kept in")
  endif()
  # Put in by hand: configure_file would take a licence's "@word@" for a variable.
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/licences.cpp.in source)
  string(REPLACE "@QM_LICENCES@" "${QM_LICENCES}" source "${source}")
  file(WRITE ${out}.new "${source}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(WRITE ${libs_out}.new "${libs}")
  file(COPY_FILE ${libs_out}.new ${libs_out} ONLY_IF_DIFFERENT)
endfunction()
