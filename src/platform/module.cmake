qf_module(platform_instance
  SOURCES
    src/platform/single_instance.cpp
  LIBS
    Threads::Threads)

qf_module(platform_limits
  SOURCES
    src/platform/descriptor_limit.cpp)
