vyr_benchmark(write-road-bench SOURCES write-road-bench.cpp DEPS vyr-guest-disk vyr-host Boost::headers)
vyr_agent_allocator(write-road-bench)
