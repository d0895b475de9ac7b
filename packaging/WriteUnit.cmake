# talvane_write_unit(KIND HOST OUT): writes the service host's systemd unit of
# KIND (system or user), whose ExecStart runs HOST, to OUT. Included by
# packaging/CMakeLists.txt at configure time (the build tree's unit) and by
# the install step (the installed units, for the prefix of that install).
set(TALVANE_UNIT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/velmora-host.service.in)

function(talvane_write_unit kind host out)
  if(kind STREQUAL "system")
    set(TALVANE_UNIT_KIND "The system unit: runs as root.")
    set(TALVANE_UNIT_WANTED_BY multi-user.target)
    # What only a system manager can do: mount namespaces, IP filters, a bound
    # on capabilities. CAP_SYS_PTRACE stays: a root client holds every
    # capability, and the kernel lets a process that lacks them read neither
    # the client's /proc/<pid>/fd nor its status.
    set(TALVANE_UNIT_HARDENING [=[
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictNamespaces=yes
CapabilityBoundingSet=CAP_SYS_PTRACE
# The endpoint serves this machine only.
IPAddressDeny=any
IPAddressAllow=localhost
]=])
  else()
    set(TALVANE_UNIT_KIND "The user unit: runs as the user whose manager starts it.")
    set(TALVANE_UNIT_WANTED_BY default.target)
    set(TALVANE_UNIT_HARDENING "")
  endif()
  set(TALVANE_UNIT_HOST "${host}")
  configure_file(${TALVANE_UNIT_TEMPLATE} ${out} @ONLY)
endfunction()
