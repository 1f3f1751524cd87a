# Operating-system interfaces. Callers include only platform/<thing>.hpp; each system's code lives
# in a folder of its own beside the headers, and this file picks the folder.
set(QF_PLATFORM_DIR src/platform/linux)

qf_module(platform_instance
  SOURCES
    ${QF_PLATFORM_DIR}/single_instance.cpp
  LIBS
    Threads::Threads)

qf_module(platform_heap
  SOURCES
    ${QF_PLATFORM_DIR}/heap.cpp)

qf_module(platform_limits
  SOURCES
    ${QF_PLATFORM_DIR}/descriptor_limit.cpp)

# The status tables every system shares (ICMP status names, Windows' IP_STATUS and DNS_STATUS).
qf_module(platform_codes
  SOURCES
    src/platform/status_codes.cpp
  LIBS
    qf_core)

# ICMP echo probes, the interface list (ping/raw sockets, rtnetlink) and reverse names.
qf_module(platform_net
  SOURCES
    ${QF_PLATFORM_DIR}/icmp_probe.cpp
    ${QF_PLATFORM_DIR}/interfaces.cpp
    ${QF_PLATFORM_DIR}/reverse_name.cpp
  LIBS
    qf_platform_codes qf_net qf_core)

# One DNS query through the system's DNS client (c-ares with the resolver's configuration).
qf_module(platform_dns
  SOURCES
    ${QF_PLATFORM_DIR}/dns_query.cpp
  LIBS
    qf_platform_codes qf_net qf_core PkgConfig::CARES resolv)

# The kernel's neighbour (ARP) table over rtnetlink.
qf_module(platform_neighbours
  SOURCES
    ${QF_PLATFORM_DIR}/neighbours.cpp
  LIBS
    qf_net qf_core)

# Durable files and the vault key's protectors (Secret Service, user file).
qf_module(platform_keys
  SOURCES
    ${QF_PLATFORM_DIR}/durable_file.cpp
    ${QF_PLATFORM_DIR}/key_protector.cpp
    ${QF_PLATFORM_DIR}/file_key_protector.cpp
    ${QF_PLATFORM_DIR}/secret_service_protector.cpp
  LIBS
    qf_core qf_crypto PkgConfig::SECRET)
