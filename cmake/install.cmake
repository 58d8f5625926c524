# What `cmake --install` puts under the prefix (/usr/local by default), and
# the Debian package `cpack -G DEB` makes of it (prefix /usr):
#   bin/morvell (and bin/morvell-merge where that program is built)
#   the extension module and its type stub morvell.pyi, where Debian's
#     /usr/bin/python3 reads the prefix's modules (lib/python3/dist-packages
#     for /usr, lib/python3.X/dist-packages for any other prefix)
#   lib/libmorvell_core.a, include/morvell/<subsystem>/*.h (the public
#     headers and those they include)
#   lib/cmake/morvell/ (find_package(morvell) gives morvell::core)
#   lib/pkgconfig/morvell.pc
#   share/man/man1/morvell.1 (help2man, from the built program's --help)
#   bin/morvell-slurm and share/morvell/slurm/morvell-array.sbatch, the Slurm
#     job array's driver and the array script it submits
# Included at the end of the top-level CMakeLists.txt, once every target is
# defined.
include(GNUInstallDirs)

set(MORVELL_PYTHON_INSTALL_DIR "" CACHE PATH
  "Where the module is installed (empty: where Debian's python3 reads the install prefix's modules)")
option(MORVELL_BUILD_MAN "Make the man pages with help2man" ON)

# The programs.
set(morvell_programs morvell)
if(TARGET morvell-merge)
  list(APPEND morvell_programs morvell-merge)
endif()
install(TARGETS ${morvell_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Slurm driver finds the array script from its own place.
install(PROGRAMS contrib/slurm/morvell-slurm DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES contrib/slurm/morvell-array.sbatch
  DESTINATION ${CMAKE_INSTALL_DATADIR}/morvell/slurm)

# The module: its directory depends on the prefix given at install time.
configure_file(cmake/install_python_module.cmake.in
  ${CMAKE_BINARY_DIR}/install_python_module.cmake.gen @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install_python_module.cmake
  INPUT ${CMAKE_BINARY_DIR}/install_python_module.cmake.gen)
install(SCRIPT ${CMAKE_BINARY_DIR}/install_python_module.cmake)

# The core library and its headers. Users include <morvell/driver/driver.h>;
# the headers include each other as "host/errors.h", hence the second
# directory.
set_property(TARGET morvell_core APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/morvell>)
# Our warning flags are for our own build: they leave the exported target.
get_target_property(morvell_core_interface morvell_core INTERFACE_LINK_LIBRARIES)
list(TRANSFORM morvell_core_interface REPLACE "^\\$<LINK_ONLY:morvell_options>$"
  "$<BUILD_INTERFACE:$<LINK_ONLY:morvell_options>>")
set_property(TARGET morvell_core PROPERTY INTERFACE_LINK_LIBRARIES
  ${morvell_core_interface})
set_target_properties(morvell_core PROPERTIES EXPORT_NAME core)
install(TARGETS morvell_core EXPORT morvellTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The public headers: those of what a program built against the library
# calls, and the headers that these include (their #include "..." lines
# followed), nothing else. The codec's stages, the pass's parts, the option
# table, the binding and the tests stay inside.
set(morvell_public_headers
  host/errors.h        # the error kinds every call throws
  host/version.h       # the version
  tiling/tiling.h      # the tiles of a picture in every mode, and the grid
  codec/codec.h        # reading pictures, encoding and cutting tiles
  manifest/manifest.h  # the tile manifest, written and read
  driver/driver.h      # a whole run, as the morvell program makes it
  merge/job.h          # a whole merge, as morvell-merge makes it
)
set(morvell_headers_to_install "")
while(morvell_public_headers)
  list(POP_FRONT morvell_public_headers header)
  if(header IN_LIST morvell_headers_to_install)
    continue()
  endif()
  list(APPEND morvell_headers_to_install ${header})
  set(file ${PROJECT_SOURCE_DIR}/src/${header})
  if(NOT EXISTS ${file})
    set(file ${CMAKE_BINARY_DIR}/generated/${header})  # host/version.h
  endif()
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "the public header ${header} is neither in src/ nor "
      "generated")
  endif()
  # An include added to a public header configures the install again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND morvell_public_headers ${included})
  endforeach()
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvell/${dir})
endwhile()

# How the package config and morvell.pc find each library morvell_core
# links. A library missing here stops the configure step: an installed
# package that cannot find its dependencies is worse than no package.
set(morvell_find_dependencies "")
set(morvell_pc_requires "")
set(morvell_dev_packages cmake pkg-config)
set(opencv_components "")
get_target_property(morvell_core_links morvell_core LINK_LIBRARIES)
foreach(lib IN LISTS morvell_core_links)
  if(lib MATCHES "^\\$<" OR lib STREQUAL "morvell_options")
    continue()  # build-only
  elseif(lib MATCHES "^opencv_(.+)$")
    list(APPEND opencv_components ${CMAKE_MATCH_1})
  elseif(lib STREQUAL "pugixml::pugixml")
    string(APPEND morvell_find_dependencies "find_dependency(pugixml)\n")
    list(APPEND morvell_dev_packages libpugixml-dev)
    list(APPEND morvell_pc_requires pugixml)
  elseif(lib STREQUAL "JPEG::JPEG")
    string(APPEND morvell_find_dependencies "find_dependency(JPEG)\n")
    list(APPEND morvell_dev_packages libjpeg62-turbo-dev)
    list(APPEND morvell_pc_requires libjpeg)
  elseif(lib STREQUAL "EXPAT::EXPAT")
    string(APPEND morvell_find_dependencies "find_dependency(EXPAT)\n")
    list(APPEND morvell_dev_packages libexpat1-dev)
    list(APPEND morvell_pc_requires expat)
  elseif(lib STREQUAL "CLI11::CLI11")
    string(APPEND morvell_find_dependencies "find_dependency(CLI11)\n")
    list(APPEND morvell_dev_packages libcli11-dev)
  elseif(lib STREQUAL "nlohmann_json::nlohmann_json")
    string(APPEND morvell_find_dependencies "find_dependency(nlohmann_json 3)\n")
    list(APPEND morvell_dev_packages nlohmann-json3-dev)
  elseif(lib STREQUAL "simdjson::simdjson")
    string(APPEND morvell_find_dependencies "find_dependency(simdjson)\n")
    list(APPEND morvell_pc_requires simdjson)
    list(APPEND morvell_dev_packages libsimdjson-dev)
  elseif(lib STREQUAL "yaml-cpp")
    string(APPEND morvell_find_dependencies "find_dependency(yaml-cpp)\n")
    list(APPEND morvell_pc_requires yaml-cpp)
    list(APPEND morvell_dev_packages libyaml-cpp-dev)
  elseif(lib STREQUAL "GDAL::GDAL")
    string(APPEND morvell_find_dependencies "find_dependency(GDAL)\n")
    list(APPEND morvell_pc_requires gdal)
    list(APPEND morvell_dev_packages libgdal-dev)
  elseif(lib STREQUAL "PkgConfig::TURBOJPEG")
    string(APPEND morvell_find_dependencies [[
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::TURBOJPEG)
  pkg_check_modules(TURBOJPEG QUIET IMPORTED_TARGET libturbojpeg)
  if(NOT TURBOJPEG_FOUND)
    set(morvell_FOUND FALSE)
    set(morvell_NOT_FOUND_MESSAGE "morvell needs libturbojpeg (pkg-config)")
    return()
  endif()
endif()
]])
    list(APPEND morvell_pc_requires libturbojpeg)
    list(APPEND morvell_dev_packages libturbojpeg0-dev)
  else()
    message(FATAL_ERROR "morvell_core links ${lib}: say in cmake/install.cmake "
      "how the installed package finds it")
  endif()
endforeach()
if(opencv_components)
  list(JOIN opencv_components " " opencv_components)
  string(PREPEND morvell_find_dependencies
    "find_dependency(OpenCV 4 COMPONENTS ${opencv_components})\n")
  list(PREPEND morvell_pc_requires opencv4)
  list(PREPEND morvell_dev_packages libopencv-dev)
endif()
set(MORVELL_FIND_DEPENDENCIES "${morvell_find_dependencies}")
list(JOIN morvell_pc_requires " " MORVELL_PC_REQUIRES)

include(CMakePackageConfigHelpers)
set(morvell_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/morvell)
configure_file(cmake/morvellConfig.cmake.in
  ${CMAKE_BINARY_DIR}/morvellConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/morvellConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(EXPORT morvellTargets NAMESPACE morvell:: DESTINATION ${morvell_cmake_dir})
install(FILES ${CMAKE_BINARY_DIR}/morvellConfig.cmake
  ${CMAKE_BINARY_DIR}/morvellConfigVersion.cmake DESTINATION ${morvell_cmake_dir})

# morvell.pc finds the prefix from its own place, so it holds under any
# prefix given at install time.
file(RELATIVE_PATH MORVELL_PC_PREFIX_FROM_PCFILEDIR
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" MORVELL_PC_PREFIX_FROM_PCFILEDIR
  "${MORVELL_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(cmake/morvell.pc.in ${CMAKE_BINARY_DIR}/morvell.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/morvell.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Man pages, made from the built programs' --help so that they follow it.
if(MORVELL_BUILD_MAN)
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN)
    message(FATAL_ERROR "help2man is missing: run scripts/setup.sh, or "
      "configure with -DMORVELL_BUILD_MAN=OFF")
  endif()
  set(man_pages "")
  foreach(program IN LISTS morvell_programs)
    if(program STREQUAL "morvell")
      set(what "cut Pascal VOC datasets into tiles")
    else()
      set(what "merge detections on tiles back onto the source pictures")
    endif()
    # A sanitizer build's leak report at exit must not fail the page.
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${program}.1
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
        ${HELP2MAN} --no-info --no-discard-stderr
        --version-string=${PROJECT_VERSION} --name=${what}
        --output=${CMAKE_BINARY_DIR}/${program}.1 $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Making the man page ${program}.1"
      VERBATIM)
    list(APPEND man_pages ${CMAKE_BINARY_DIR}/${program}.1)
  endforeach()
  add_custom_target(morvell_man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The Debian package: morvell_<version>_amd64.deb, its run-time dependencies
# computed by dpkg-shlibdeps (dpkg-dev) and the interpreter's modules named.
set(CPACK_PACKAGE_NAME morvell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "morvell developers <morvell@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "cuts Pascal VOC datasets into tiles (program, Python module, C++ library)")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor}), python3-numpy, python3-opencv")
# For building against the core library.
list(JOIN morvell_dev_packages ", " CPACK_DEBIAN_PACKAGE_SUGGESTS)
include(CPack)
