# SPDX-License-Identifier: GPL-3.0-or-later
# Installation and the Debian package (cpack -G DEB in the build folder).
#
# Installed: the program, its manual page (gzipped), the cpmtools disc definitions of the three
# output formats (quarneld-default, quarneld-180, quarneld-720), the bash completion, and in
# share/doc/quarneld the changelog (gzipped) and the copyright file.

# The one place that names the package's maintainer: the package's Maintainer field, the
# changelog's sign-off lines and the copyright file's contact all take it from here.
set(QUARNELD_MAINTAINER "quarneld maintainers <quarneld@users.noreply.github.com>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)

# The changelog's latest entry is the release being built, so it must name this version.
file(STRINGS ${packaging_dir}/changelog.in changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quarneld \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog.in does not begin with a Debian changelog entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog.in: the latest entry is for ${CMAKE_MATCH_1}, but the "
                      "project version is ${PROJECT_VERSION}; add an entry for it")
endif()
configure_file(${packaging_dir}/changelog.in ${packaging_out}/changelog @ONLY)
configure_file(${packaging_dir}/copyright.in ${packaging_out}/copyright @ONLY)

find_program(QUARNELD_GZIP gzip REQUIRED)
# cmake -P takes its -D settings before the script's name.
set(compress ${CMAKE_COMMAND} -DGZIP=${QUARNELD_GZIP})
set(compress_script -P ${packaging_dir}/compress.cmake)
add_custom_command(
  OUTPUT ${packaging_out}/quarneld.1.gz
  COMMAND ${compress} -DINPUT=${PROJECT_SOURCE_DIR}/docs/quarneld.1
          -DOUTPUT=${packaging_out}/quarneld.1.gz -DVERSION=${PROJECT_VERSION} ${compress_script}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/quarneld.1 ${packaging_dir}/compress.cmake
  COMMENT "Compressing the manual page")
add_custom_command(
  OUTPUT ${packaging_out}/changelog.gz
  COMMAND ${compress} -DINPUT=${packaging_out}/changelog -DOUTPUT=${packaging_out}/changelog.gz
          ${compress_script}
  DEPENDS ${packaging_out}/changelog ${packaging_dir}/compress.cmake
  COMMENT "Compressing the changelog")
# The bash completion, written by a generator from the program's table of options.
add_executable(mkcompletion ${packaging_dir}/mkcompletion.cpp)
target_link_libraries(mkcompletion PRIVATE quarneld_driver)
set(QUARNELD_COMPLETION ${packaging_out}/quarneld.bash-completion)
add_custom_command(
  OUTPUT ${QUARNELD_COMPLETION}
  COMMAND mkcompletion ${QUARNELD_COMPLETION}
  DEPENDS mkcompletion
  COMMENT "Writing the bash completion from the table of options")
add_custom_target(quarneld_docs ALL DEPENDS ${packaging_out}/quarneld.1.gz
                                            ${packaging_out}/changelog.gz ${QUARNELD_COMPLETION})

install(FILES ${packaging_out}/quarneld.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/share/diskdefs DESTINATION share/quarneld)
install(FILES ${QUARNELD_COMPLETION} DESTINATION share/bash-completion/completions
        RENAME quarneld)
install(FILES ${packaging_out}/changelog.gz ${packaging_out}/copyright
        DESTINATION share/doc/quarneld)

set(CPACK_PACKAGE_NAME quarneld)
set(CPACK_PACKAGE_VENDOR "quarneld")
set(CPACK_PACKAGE_CONTACT "${QUARNELD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARNELD_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "convert CP/M source floppy images to PCW / +3DOS disc images")
# The extended description, wrapped at 80 columns as Debian wants it.
file(READ ${packaging_dir}/description CPACK_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_PACKAGE_DESCRIPTION}" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: the runtime packages of the libraries the binary links (LibDsk's libdsk4, the C
# library), as dpkg-shlibdeps finds them; packaging/cpack-checks.cmake stops cpack without it.
find_program(QUARNELD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUARNELD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# zlib and libmd are loaded at run time (for -json only, on a CPU without the SHA and carry-less
# multiply instructions), so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zlib1g, libmd0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cpmtools, mtools, libdsk-utils")
set(CPACK_PROJECT_CONFIG_FILE ${packaging_dir}/cpack-checks.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
