vyr_benchmark(multiplexer-bench SOURCES multiplexer-bench.cpp DEPS vyr-guest-volume)
vyr_benchmark(sync-bench SOURCES sync-bench.cpp DEPS vyr-guest-volume BLAKE3::blake3 Boost::headers)
vyr_agent_allocator(sync-bench)
