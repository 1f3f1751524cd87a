# Operating-system interfaces. Callers include only platform/<thing>.hpp; each system's code lives
# in a folder of its own beside the headers; QF_PLATFORM_DIR (set in CMakeLists.txt, since core
# needs it first) names the folder.
if(WIN32)
  # DPAPI for the vault key, the system random source.
  set(QF_PLATFORM_KEY_SOURCES ${QF_PLATFORM_DIR}/durable_file.cpp ${QF_PLATFORM_DIR}/file_stamp.cpp ${QF_PLATFORM_DIR}/file_lock.cpp
    ${QF_PLATFORM_DIR}/key_protector.cpp)
  set(QF_PLATFORM_KEY_LIBS crypt32 bcrypt)
  set(QF_PLATFORM_NET_LIBS ws2_32 iphlpapi)
  set(QF_PLATFORM_DNS_LIBS dnsapi)
else()
  # The Secret Service and user-file protectors.
  set(QF_PLATFORM_KEY_SOURCES ${QF_PLATFORM_DIR}/durable_file.cpp ${QF_PLATFORM_DIR}/file_stamp.cpp ${QF_PLATFORM_DIR}/file_lock.cpp ${QF_PLATFORM_DIR}/key_protector.cpp
    ${QF_PLATFORM_DIR}/file_key_protector.cpp ${QF_PLATFORM_DIR}/secret_service_protector.cpp)
  set(QF_PLATFORM_KEY_LIBS PkgConfig::SECRET)
  set(QF_PLATFORM_NET_LIBS)
  set(QF_PLATFORM_DNS_LIBS resolv)
endif()

qf_module(platform_instance
  SOURCES
    ${QF_PLATFORM_DIR}/single_instance.cpp
  LIBS
    Threads::Threads $<$<PLATFORM_ID:Windows>:user32>)

# Plain threads with a stack size and a name.
qf_module(platform_thread
  SOURCES
    ${QF_PLATFORM_DIR}/thread.cpp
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
    src/platform/interface_list.cpp
    ${QF_PLATFORM_DIR}/icmp_probe.cpp
    ${QF_PLATFORM_DIR}/interfaces.cpp
    ${QF_PLATFORM_DIR}/reverse_name.cpp
  LIBS
    qf_platform_codes qf_net qf_core ${QF_PLATFORM_NET_LIBS})

# One DNS query through the system's DNS client (c-ares with the resolver's configuration on
# Linux, DnsQuery_A on Windows).
qf_module(platform_dns
  SOURCES
    ${QF_PLATFORM_DIR}/dns_query.cpp
  LIBS
    qf_platform_codes qf_net qf_core PkgConfig::CARES ${QF_PLATFORM_DNS_LIBS})

# The kernel's neighbour (ARP) table over rtnetlink.
qf_module(platform_neighbours
  SOURCES
    src/platform/neighbour_entry.cpp
    ${QF_PLATFORM_DIR}/neighbours.cpp
  LIBS
    qf_net qf_core ${QF_PLATFORM_NET_LIBS})

# Durable files and the vault key's protectors.
qf_module(platform_keys
  SOURCES
    ${QF_PLATFORM_KEY_SOURCES}
  LIBS
    qf_core qf_crypto ${QF_PLATFORM_KEY_LIBS})

# The local API's listening socket.
qf_module(platform_listener
  SOURCES
    ${QF_PLATFORM_DIR}/listener.cpp
  LIBS
    qf_net)

# Stop requests from the terminal and password prompts.
qf_module(platform_console
  SOURCES
    ${QF_PLATFORM_DIR}/console.cpp
  LIBS
    qf_core)

# The command line and the default vault directory.
qf_module(platform_process
  SOURCES
    ${QF_PLATFORM_DIR}/process_environment.cpp
  LIBS
    $<$<PLATFORM_ID:Windows>:shell32>)
