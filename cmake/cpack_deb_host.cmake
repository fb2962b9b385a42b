# Read by cpack before it packs: dpkg-shlibdeps then looks up the libraries
# of the packages' architecture (armhf ones for the board), not this machine's.
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
