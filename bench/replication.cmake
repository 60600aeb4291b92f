vyr_benchmark(buffer-bench SOURCES buffer-bench.cpp DEPS vyr-replication)
