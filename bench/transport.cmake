vyr_benchmark(net-bench SOURCES net-bench.cpp DEPS vyr-transport)
