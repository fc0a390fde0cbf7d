# SPDX-License-Identifier: GPL-3.0-or-later
# Read by cpack before it builds a package. A Debian package's Depends come from
# dpkg-shlibdeps (package dpkg-dev); without it the package would name no runtime libraries,
# so cpack stops rather than build one that installs without LibDsk.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  message(FATAL_ERROR
          "dpkg-shlibdeps was not found when the build was configured; install dpkg-dev and "
          "configure again to build the Debian package")
endif()
