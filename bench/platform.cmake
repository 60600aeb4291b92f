vyr_benchmark(devio-bench SOURCES devio-bench.cpp DEPS vyr-platform)
