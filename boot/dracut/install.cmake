# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# The dracut module, in <prefix>/lib/dracut/modules.d/90find-can-port:
# module-setup.sh and the hook name the programs by their full paths,
# filled in at install time for that install's prefix, as
# boot/install.cmake does for the other boot files. dracut reads modules only from
# /usr/lib/dracut/modules.d, so for any other prefix the install says the
# module is not used there. DESTDIR is honoured (file(INSTALL) adds it).
# fcp_BINDIR: the install's bindir, as boot/install.cmake works it out.
install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"${fcp_BINDIR}\")
    set(FCP_FULL_HELPERDIR \"\${CMAKE_INSTALL_PREFIX}/lib/find-can-port\")
    set(fcp_module \"${PROJECT_SOURCE_DIR}/boot/dracut/90find-can-port\")
    set(fcp_out \"${PROJECT_BINARY_DIR}/boot/installed/dracut\")
    configure_file(\"\${fcp_module}/module-setup.sh.in\" \"\${fcp_out}/module-setup.sh\" @ONLY)
    configure_file(\"\${fcp_module}/find-can-port.sh.in\" \"\${fcp_out}/find-can-port.sh\" @ONLY)
    set(fcp_dracut \"\${CMAKE_INSTALL_PREFIX}/lib/dracut/modules.d/90find-can-port\")
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        message(STATUS \"dracut reads modules only from /usr/lib/dracut/modules.d: the module under \${fcp_dracut} is not used there\")
    endif()
    file(INSTALL \"\${fcp_out}/module-setup.sh\" \"\${fcp_out}/find-can-port.sh\" DESTINATION \"\${fcp_dracut}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
")
