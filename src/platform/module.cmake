qf_module(platform_instance
  SOURCES
    src/platform/single_instance.cpp
  LIBS
    Threads::Threads)
