# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# The CAN link after the scan: find-can-port-link.service (shipped disabled)
# and its script, beside find-can-port-boot in <prefix>/lib/find-can-port;
# the unit is filled in at install time with that folder, as boot/install.cmake
# does for the scan's unit. The build tree gets its own copy too, and the
# script is filled in with the package's version (its --version) for both.
function(fcp_configure_link_unit)
    set(FCP_FULL_HELPERDIR ${PROJECT_SOURCE_DIR}/boot)
    configure_file(boot/find-can-port-link.service.in ${PROJECT_BINARY_DIR}/boot/find-can-port-link.service @ONLY)
endfunction()
fcp_configure_link_unit()
fcp_script(boot/find-can-port-link ${PROJECT_BINARY_DIR}/boot/find-can-port-link)
install(CODE "
    set(FCP_FULL_HELPERDIR \"\${CMAKE_INSTALL_PREFIX}/lib/find-can-port\")
    configure_file(\"${PROJECT_SOURCE_DIR}/boot/find-can-port-link.service.in\"
                   \"${PROJECT_BINARY_DIR}/boot/installed/find-can-port-link.service\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/boot/installed/find-can-port-link.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(INSTALL \"${PROJECT_BINARY_DIR}/boot/find-can-port-link\" DESTINATION \"\${FCP_FULL_HELPERDIR}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
")

# Its manual page, in section 8 beside the unit.
configure_file(man/find-can-port-link.8.in man/find-can-port-link.8 @ONLY)
add_custom_command(OUTPUT man/find-can-port-link.8.gz
                   COMMAND gzip -9nkf man/find-can-port-link.8
                   DEPENDS ${PROJECT_BINARY_DIR}/man/find-can-port-link.8)
add_custom_target(manpage-find-can-port-link ALL DEPENDS man/find-can-port-link.8.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/find-can-port-link.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
