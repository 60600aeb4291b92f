vyr_benchmark(logger-bench SOURCES logger-bench.cpp DEPS vyr-common)
