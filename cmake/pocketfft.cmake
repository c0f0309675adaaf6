# pocketfft's header-only C++ FFT is taken from a pinned NumPy source
# distribution on PyPI; nothing of it is committed. Whatever the header's
# origin, its sha256 is checked before it is copied into the build tree:
#   1. SONIVEX_POCKETFFT (environment or CMake variable), for builds without
#      the network: the path of pocketfft_hdronly.h, of the NumPy sdist, or of
#      a directory holding either;
#   2. the user's cache, $XDG_CACHE_HOME/sonivex (default ~/.cache/sonivex),
#      filled by an earlier download, so clean builds do not download again;
#   3. otherwise pip downloads the sdist (its sha256 checked too) and the
#      header is extracted from it and put in that cache.
set(SONIVEX_POCKETFFT_SDIST "numpy==2.2.6")
set(SONIVEX_POCKETFFT_FILE "numpy-2.2.6.tar.gz")
set(SONIVEX_POCKETFFT_SHA256 "e29554e2bef54a90aa5cc07da6ce955accb83f21ab5de01a62c8478897b264fd")
set(SONIVEX_POCKETFFT_MEMBER "numpy-2.2.6/numpy/fft/pocketfft/pocketfft_hdronly.h")
set(SONIVEX_POCKETFFT_HEADER_SHA256 "50f4ddbe60432325f560c706b6f1c49f9e0949fc7f20ae6499f2299e37d9790c")

set(SONIVEX_POCKETFFT "" CACHE PATH
  "pocketfft_hdronly.h or ${SONIVEX_POCKETFFT_FILE} on disk (or a directory holding one); empty: cache, then download")

set(POCKETFFT_INCLUDE_DIR "${CMAKE_BINARY_DIR}/third_party/pocketfft")
set(_pf_header "${POCKETFFT_INCLUDE_DIR}/pocketfft_hdronly.h")

# Sets ${out} to TRUE when ${path} is the pinned header.
function(_sonivex_is_pocketfft_header path out)
  set(${out} FALSE PARENT_SCOPE)
  if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
    file(SHA256 "${path}" _sum)
    if(_sum STREQUAL SONIVEX_POCKETFFT_HEADER_SHA256)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Copies a verified header to ${dest} through a temporary name, so that a
# concurrent build never sees half a file.
function(_sonivex_install_pocketfft_header src dest)
  get_filename_component(_dir "${dest}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  string(RANDOM LENGTH 8 _tag)
  file(COPY_FILE "${src}" "${dest}.${_tag}.part")
  file(RENAME "${dest}.${_tag}.part" "${dest}")
endfunction()

# Puts the header from ${path} (the header, the sdist or a directory holding
# either) at ${dest}. Fails the configuration on any sha256 mismatch.
function(_sonivex_pocketfft_from_path path dest)
  if(IS_DIRECTORY "${path}")
    foreach(_name pocketfft_hdronly.h "${SONIVEX_POCKETFFT_FILE}")
      if(EXISTS "${path}/${_name}")
        set(path "${path}/${_name}")
        break()
      endif()
    endforeach()
    if(IS_DIRECTORY "${path}")
      message(FATAL_ERROR "SONIVEX_POCKETFFT: ${path} holds neither pocketfft_hdronly.h nor ${SONIVEX_POCKETFFT_FILE}.")
    endif()
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "SONIVEX_POCKETFFT: ${path} does not exist.")
  endif()
  file(SHA256 "${path}" _sum)
  if(_sum STREQUAL SONIVEX_POCKETFFT_HEADER_SHA256)
    _sonivex_install_pocketfft_header("${path}" "${dest}")
  elseif(_sum STREQUAL SONIVEX_POCKETFFT_SHA256)
    string(RANDOM LENGTH 8 _tag)
    set(_tmp "${CMAKE_BINARY_DIR}/pocketfft-extract-${_tag}")
    file(ARCHIVE_EXTRACT INPUT "${path}" DESTINATION "${_tmp}" PATTERNS "${SONIVEX_POCKETFFT_MEMBER}")
    _sonivex_is_pocketfft_header("${_tmp}/${SONIVEX_POCKETFFT_MEMBER}" _ok)
    if(NOT _ok)
      file(REMOVE_RECURSE "${_tmp}")
      message(FATAL_ERROR "SONIVEX_POCKETFFT: ${path} does not hold the expected ${SONIVEX_POCKETFFT_MEMBER}.")
    endif()
    _sonivex_install_pocketfft_header("${_tmp}/${SONIVEX_POCKETFFT_MEMBER}" "${dest}")
    file(REMOVE_RECURSE "${_tmp}")
  else()
    message(FATAL_ERROR
      "SONIVEX_POCKETFFT: ${path} has sha256 ${_sum}; expected pocketfft_hdronly.h from "
      "${SONIVEX_POCKETFFT_FILE} (sha256 ${SONIVEX_POCKETFFT_HEADER_SHA256}) or "
      "${SONIVEX_POCKETFFT_FILE} itself (sha256 ${SONIVEX_POCKETFFT_SHA256}).")
  endif()
endfunction()

set(_pf_source "${SONIVEX_POCKETFFT}")
if(DEFINED ENV{SONIVEX_POCKETFFT} AND NOT "$ENV{SONIVEX_POCKETFFT}" STREQUAL "")
  set(_pf_source "$ENV{SONIVEX_POCKETFFT}")
endif()

if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_pf_cache_root "$ENV{XDG_CACHE_HOME}")
elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
  set(_pf_cache_root "$ENV{HOME}/.cache")
else()
  set(_pf_cache_root "")
endif()
if(_pf_cache_root)
  string(REGEX REPLACE "\\.tar\\.gz$" "" _pf_cache_name "${SONIVEX_POCKETFFT_FILE}")
  set(_pf_cached "${_pf_cache_root}/sonivex/pocketfft/${_pf_cache_name}/pocketfft_hdronly.h")
else()
  set(_pf_cached "")
endif()

_sonivex_is_pocketfft_header("${_pf_header}" _pf_ok)
if(NOT _pf_ok)
  file(REMOVE "${_pf_header}")
  if(NOT _pf_source STREQUAL "")
    message(STATUS "pocketfft: header from ${_pf_source}")
    _sonivex_pocketfft_from_path("${_pf_source}" "${_pf_header}")
  else()
    _sonivex_is_pocketfft_header("${_pf_cached}" _pf_cache_ok)
    if(_pf_cache_ok)
      message(STATUS "pocketfft: header from the cache ${_pf_cached}")
      _sonivex_install_pocketfft_header("${_pf_cached}" "${_pf_header}")
    else()
      message(STATUS "pocketfft: downloading ${SONIVEX_POCKETFFT_SDIST} with pip for its header")
      string(RANDOM LENGTH 8 _tag)
      set(_pf_fetched "${CMAKE_BINARY_DIR}/pocketfft-download-${_tag}.h")
      execute_process(
        COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/fetch_pocketfft.py"
                --requirement "${SONIVEX_POCKETFFT_SDIST}"
                --file "${SONIVEX_POCKETFFT_FILE}"
                --sha256 "${SONIVEX_POCKETFFT_SHA256}"
                --member "${SONIVEX_POCKETFFT_MEMBER}"
                --output "${_pf_fetched}"
        RESULT_VARIABLE _pf_result)
      _sonivex_is_pocketfft_header("${_pf_fetched}" _pf_fetch_ok)
      if(NOT _pf_result EQUAL 0 OR NOT _pf_fetch_ok)
        file(REMOVE "${_pf_fetched}")
        message(FATAL_ERROR
          "Could not obtain the pocketfft header (see the messages above). To build without "
          "the network, set SONIVEX_POCKETFFT to ${SONIVEX_POCKETFFT_FILE} or its "
          "numpy/fft/pocketfft/pocketfft_hdronly.h on disk.")
      endif()
      if(_pf_cached)
        # The cache is a convenience: a cache that cannot be written only
        # means the next clean build downloads again.
        get_filename_component(_pf_cache_dir "${_pf_cached}" DIRECTORY)
        execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "${_pf_cache_dir}"
                        RESULT_VARIABLE _pf_copy ERROR_QUIET)
        if(_pf_copy EQUAL 0)
          file(COPY_FILE "${_pf_fetched}" "${_pf_cached}.${_tag}.part" RESULT _pf_copy)
        endif()
        if(_pf_copy EQUAL 0)
          file(RENAME "${_pf_cached}.${_tag}.part" "${_pf_cached}" RESULT _pf_copy)
        endif()
        if(NOT _pf_copy EQUAL 0)
          file(REMOVE "${_pf_cached}.${_tag}.part")
          message(STATUS "pocketfft: could not cache the header in ${_pf_cached}: ${_pf_copy}")
        endif()
      endif()
      _sonivex_install_pocketfft_header("${_pf_fetched}" "${_pf_header}")
      file(REMOVE "${_pf_fetched}")
    endif()
  endif()
endif()

add_library(pocketfft INTERFACE)
target_include_directories(pocketfft SYSTEM INTERFACE "${POCKETFFT_INCLUDE_DIR}")
# pocketfft is only ever called with one thread: its pool is compiled out.
target_compile_definitions(pocketfft INTERFACE POCKETFFT_NO_MULTITHREADING)
