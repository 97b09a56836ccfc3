# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# Fresh metrics from a timer: find-can-port-metrics.service and .timer
# (shipped disabled), in <prefix>/lib/systemd/system; the service is filled
# in at install time with the prefix's find-can-port-metrics, as
# boot/install.cmake does for the scan's unit. The build tree gets its own
# copy too.
function(fcp_configure_metrics_unit)
    set(CMAKE_INSTALL_FULL_BINDIR ${PROJECT_SOURCE_DIR}/scripts)
    configure_file(boot/find-can-port-metrics.service.in ${PROJECT_BINARY_DIR}/boot/find-can-port-metrics.service @ONLY)
    configure_file(boot/find-can-port-metrics.timer ${PROJECT_BINARY_DIR}/boot/find-can-port-metrics.timer COPYONLY)
endfunction()
fcp_configure_metrics_unit()
# fcp_BINDIR: the install's bindir, as boot/install.cmake works it out.
install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"${fcp_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/boot/find-can-port-metrics.service.in\"
                   \"${PROJECT_BINARY_DIR}/boot/installed/find-can-port-metrics.service\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/boot/installed/find-can-port-metrics.service\"
                 \"${PROJECT_SOURCE_DIR}/boot/find-can-port-metrics.timer\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
