# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# The boot's files name the programs by their full paths, so they are filled
# in at install time, for the prefix of that install (cmake --install
# --prefix DIR as well as the configured one), and put where systemd and
# initramfs-tools read them:
#   unit                <prefix>/lib/systemd/system (systemd reads /usr/lib
#                       and /usr/local/lib/systemd/system)
#   find-can-port-boot, find-can-port-initramfs
#                       <prefix>/lib/find-can-port (programs of the
#                       package's own, not commands: Debian's place for them)
#   hook and init-bottom script /usr/share/initramfs-tools for the prefix /usr (the
#                       package); /etc/initramfs-tools for /usr/local, as
#                       initramfs-tools reads only those two; for any other
#                       prefix (a staging folder) <prefix>/share/initramfs-tools,
#                       where nothing reads them, and the install says so.
# DESTDIR is honoured throughout (file(INSTALL) adds it).

# The build tree's own copies, naming the build folder's programs: the docs
# test's systemd-analyze verify needs the unit's script to exist.
function(fcp_configure_boot out bindir helperdir)
    set(CMAKE_INSTALL_FULL_BINDIR ${bindir})
    set(FCP_FULL_HELPERDIR ${helperdir})
    configure_file(boot/find-can-port.service.in ${out}/find-can-port.service @ONLY)
    fcp_script(boot/find-can-port-boot.in ${out}/find-can-port-boot)
    configure_file(boot/initramfs/hooks/find-can-port.in ${out}/hooks/find-can-port @ONLY)
    configure_file(boot/initramfs/find-can-port-initramfs.in ${out}/find-can-port-initramfs @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                    WORLD_EXECUTE)
endfunction()
fcp_configure_boot(${PROJECT_BINARY_DIR}/boot ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/boot)

if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(fcp_BINDIR "${CMAKE_INSTALL_BINDIR}")
else()
    set(fcp_BINDIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
install(CODE "
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(CMAKE_INSTALL_FULL_BINDIR \"${fcp_BINDIR}\")
    set(FCP_FULL_HELPERDIR \"\${CMAKE_INSTALL_PREFIX}/lib/find-can-port\")
    set(fcp_out \"${PROJECT_BINARY_DIR}/boot/installed\")
    configure_file(\"${PROJECT_SOURCE_DIR}/boot/find-can-port.service.in\" \"\${fcp_out}/find-can-port.service\" @ONLY)
    configure_file(\"${PROJECT_BINARY_DIR}/spliced/boot/find-can-port-boot.in\" \"\${fcp_out}/find-can-port-boot\" @ONLY)
    configure_file(\"${PROJECT_SOURCE_DIR}/boot/initramfs/hooks/find-can-port.in\" \"\${fcp_out}/hooks/find-can-port\" @ONLY)
    configure_file(\"${PROJECT_SOURCE_DIR}/boot/initramfs/find-can-port-initramfs.in\"
                   \"\${fcp_out}/find-can-port-initramfs\" @ONLY)
    set(fcp_programs FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(INSTALL \"\${fcp_out}/find-can-port.service\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(INSTALL \"\${fcp_out}/find-can-port-boot\" \"\${fcp_out}/find-can-port-initramfs\" DESTINATION \"\${FCP_FULL_HELPERDIR}\" \${fcp_programs})
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(fcp_initramfs /usr/share/initramfs-tools)
    elseif(CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
        set(fcp_initramfs /etc/initramfs-tools)
    else()
        set(fcp_initramfs \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/initramfs-tools\")
        message(STATUS \"initramfs-tools reads hooks only from /usr/share/initramfs-tools and /etc/initramfs-tools: \"
                       \"the hook and script under \${fcp_initramfs} are not used there\")
    endif()
    file(INSTALL \"\${fcp_out}/hooks/find-can-port\" DESTINATION \"\${fcp_initramfs}/hooks\" \${fcp_programs})
    file(INSTALL \"${PROJECT_SOURCE_DIR}/boot/initramfs/scripts/init-bottom/find-can-port\"
         DESTINATION \"\${fcp_initramfs}/scripts/init-bottom\" \${fcp_programs})
")
