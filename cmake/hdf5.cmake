# HDF5's C library as the module links it: SONIVEX_HDF5_LIBRARIES.
#
# By default the distribution's static archive (Debian's libhdf5-dev ships
# it) and those of szip (libaec) are linked into the module. The linker then
# takes only the archive members the module reaches: Debian's HDF5 is built
# with its read-only S3 driver, whose objects alone need libcurl and libcrypto,
# and as a shared library it brings in curl with its TLS, Kerberos, LDAP and
# SSH libraries, which a wheel would then have to carry. zlib stays shared:
# every manylinux system has it. SONIVEX_STATIC_HDF5=OFF links the shared
# library and everything it needs instead.
option(SONIVEX_STATIC_HDF5 "Link HDF5's and szip's static archives into the module" ON)

find_package(HDF5 REQUIRED COMPONENTS C)
if(NOT SONIVEX_STATIC_HDF5)
  set(SONIVEX_HDF5_LIBRARIES ${HDF5_LIBRARIES})
  return()
endif()

# The archive next to the shared library that FindHDF5 chose, so that the
# headers and the library are of one installation.
set(_hdf5_dirs "")
foreach(_lib IN LISTS HDF5_C_LIBRARIES HDF5_LIBRARIES)
  if(_lib MATCHES "/libhdf5(_serial)?\\.so$")
    get_filename_component(_dir "${_lib}" DIRECTORY)
    list(APPEND _hdf5_dirs "${_dir}")
  endif()
endforeach()
find_library(SONIVEX_HDF5_ARCHIVE NAMES libhdf5.a libhdf5_serial.a HINTS ${_hdf5_dirs} NO_DEFAULT_PATH)
find_library(SONIVEX_SZ_ARCHIVE NAMES libsz.a)
# libaec's libsz is a front end to libaec; the original szip has no libaec.
find_library(SONIVEX_AEC_ARCHIVE NAMES libaec.a)
if(NOT SONIVEX_HDF5_ARCHIVE OR NOT SONIVEX_SZ_ARCHIVE)
  message(FATAL_ERROR "HDF5's or szip's static archive was not found (HDF5: '${SONIVEX_HDF5_ARCHIVE}', "
    "szip: '${SONIVEX_SZ_ARCHIVE}'); configure with -DSONIVEX_STATIC_HDF5=OFF to link the shared library")
endif()

# Debian compiles its archives as code for position-independent executables,
# which reads glibc's stdout and stderr at a fixed distance, as in an
# executable that holds copies of them; a shared object cannot. The module
# links a copy of the archive, made in the build tree, whose references to
# the two are renamed to variables of the module's own that hold the same
# streams (src/io/hdf5_stdio.cpp). Every other reference of the archive is a
# call through the PLT or lands inside the module (its symbols are not
# exported), and the module is linked with -z text, so any other such
# reference would fail the link instead of making text relocations.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "no objcopy found to copy HDF5's static archive")
endif()
set(SONIVEX_HDF5_ARCHIVE_COPY "${CMAKE_BINARY_DIR}/hdf5/libhdf5_module.a")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${SONIVEX_HDF5_ARCHIVE}")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/hdf5")
execute_process(
  COMMAND "${CMAKE_OBJCOPY}"
    --redefine-sym stdout=sonivex_hdf5_stdout --redefine-sym stderr=sonivex_hdf5_stderr
    "${SONIVEX_HDF5_ARCHIVE}" "${SONIVEX_HDF5_ARCHIVE_COPY}"
  RESULT_VARIABLE _objcopy_status)
if(NOT _objcopy_status EQUAL 0)
  message(FATAL_ERROR "objcopy could not copy ${SONIVEX_HDF5_ARCHIVE}")
endif()

find_package(ZLIB REQUIRED)
set(SONIVEX_HDF5_LIBRARIES "${SONIVEX_HDF5_ARCHIVE_COPY}" "${SONIVEX_SZ_ARCHIVE}")
if(SONIVEX_AEC_ARCHIVE)
  list(APPEND SONIVEX_HDF5_LIBRARIES "${SONIVEX_AEC_ARCHIVE}")
endif()
list(APPEND SONIVEX_HDF5_LIBRARIES ZLIB::ZLIB m ${CMAKE_DL_LIBS})
message(STATUS "HDF5 linked statically: ${SONIVEX_HDF5_LIBRARIES}")
