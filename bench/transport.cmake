vyr_benchmark(net-bench SOURCES net-bench.cpp DEPS vyr-transport)
vyr_benchmark(stream-bench SOURCES stream-bench.cpp DEPS vyr-transport)
vyr_benchmark(tls-bench SOURCES tls-bench.cpp DEPS vyr-transport OpenSSL::SSL)
vyr_benchmark(connector-bench SOURCES connector-bench.cpp DEPS vyr-transport vyr-peer OpenSSL::SSL)
