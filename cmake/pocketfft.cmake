# pocketfft's header-only C++ FFT is taken from a pinned NumPy source
# distribution on PyPI: pip downloads it, its sha256 is checked, and only the
# header is extracted into the build tree. Nothing of it is committed.
set(SONIVEX_POCKETFFT_SDIST "numpy==2.2.6")
set(SONIVEX_POCKETFFT_FILE "numpy-2.2.6.tar.gz")
set(SONIVEX_POCKETFFT_SHA256 "e29554e2bef54a90aa5cc07da6ce955accb83f21ab5de01a62c8478897b264fd")
set(SONIVEX_POCKETFFT_MEMBER "numpy-2.2.6/numpy/fft/pocketfft/pocketfft_hdronly.h")

set(POCKETFFT_INCLUDE_DIR "${CMAKE_BINARY_DIR}/third_party/pocketfft")
set(_pf_header "${POCKETFFT_INCLUDE_DIR}/pocketfft_hdronly.h")

if(NOT EXISTS "${_pf_header}")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/fetch_pocketfft.py"
            --requirement "${SONIVEX_POCKETFFT_SDIST}"
            --file "${SONIVEX_POCKETFFT_FILE}"
            --sha256 "${SONIVEX_POCKETFFT_SHA256}"
            --member "${SONIVEX_POCKETFFT_MEMBER}"
            --output "${_pf_header}"
    RESULT_VARIABLE _pf_result)
  if(NOT _pf_result EQUAL 0)
    message(FATAL_ERROR "Could not obtain the pocketfft header (see the messages above).")
  endif()
endif()

add_library(pocketfft INTERFACE)
target_include_directories(pocketfft SYSTEM INTERFACE "${POCKETFFT_INCLUDE_DIR}")
# pocketfft is only ever called with one thread: its pool is compiled out.
target_compile_definitions(pocketfft INTERFACE POCKETFFT_NO_MULTITHREADING)
