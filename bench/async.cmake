vyr_benchmark(async-bench SOURCES async-bench.cpp DEPS vyr-async)
