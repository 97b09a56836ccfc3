# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# cpack -G DEB: a Debian package of what the install puts in place, for the
# architecture the compiler builds for (FCP_DEB_ARCH, from cmake/target.cmake;
# not the build machine's), with the files Debian policy asks of every package.

if(NOT FCP_DEB_ARCH)
    message(STATUS "No Debian architecture for ${FCP_TARGET_TRIPLET}: cpack -G DEB is not available")
endif()

install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The lintian override is for the package's reviewer: it goes only into the
# system's own /usr, as the package installs it, never under /usr/local.
if(FCP_STATIC)
    install(CODE "
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            file(INSTALL ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
                 DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
                 RENAME ${PROJECT_NAME})
        endif()")
endif()

configure_file(packaging/debian/changelog packaging/changelog COPYONLY)
add_custom_command(OUTPUT packaging/changelog.gz
                   COMMAND gzip -9nkf packaging/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_target(changelog ALL DEPENDS packaging/changelog.gz)

# A stripped install (cmake --install --strip, and cpack) also drops the
# sections Debian's own strip drops: the compiler's version string and .note.
foreach(program find-can-port find-can-port-check)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                            COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endforeach()

set(FCP_MAINTAINER "find-can-port developers <find-can-port@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "find-can-port tries /dev/ttyS0 to /dev/ttyS8 in turn, sets each line to
2000000 baud 8N1 raw, sends a CAN adapter's identification query and
reports the port that answered in its exit status (0 to 8), or 100 when
none did. It is meant to be called from scripts and systemd units.
find-can-port-check tells, without opening any port, why the adapter
cannot be found on a port: no UART, a clock too slow for 2000000 baud,
the console, another program holding it, or a missing permission.
find-can-port-path prints the port's device path. A systemd unit, shipped
disabled, and an initramfs-tools hook and a dracut module, off until
configured, leave it in /run/can-port at boot.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FCP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FCP_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# find-can-port-link.service brings the CAN link up with slcand; without
# can-utils it says so and does nothing. The udev example for a fast UART
# (examples/60-fast-uart.rules) runs setserial.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "can-utils, setserial")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # the libraries the binary really links, if any
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The initramfs is made again when the hook is installed or removed; on
# purge the link `systemctl enable` made goes too.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
