# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# The CAN link after the scan: find-can-port-link.service (shipped disabled)
# and its script, beside find-can-port-boot in <prefix>/lib/find-can-port;
# the unit is filled in at install time with that folder, as boot/install.cmake
# does for the scan's unit. The build tree gets its own copy too.
function(fcp_configure_link_unit)
    set(FCP_FULL_HELPERDIR ${PROJECT_SOURCE_DIR}/boot)
    configure_file(boot/find-can-port-link.service.in ${PROJECT_BINARY_DIR}/boot/find-can-port-link.service @ONLY)
endfunction()
fcp_configure_link_unit()
install(CODE "
    set(FCP_FULL_HELPERDIR \"\${CMAKE_INSTALL_PREFIX}/lib/find-can-port\")
    configure_file(\"${PROJECT_SOURCE_DIR}/boot/find-can-port-link.service.in\"
                   \"${PROJECT_BINARY_DIR}/boot/installed/find-can-port-link.service\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/boot/installed/find-can-port-link.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(INSTALL \"${PROJECT_SOURCE_DIR}/boot/find-can-port-link\" DESTINATION \"\${FCP_FULL_HELPERDIR}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
")
