qf_fuzz_target(ws_frames LIBS qf_websocket_input qf_asio OpenSSL::Crypto)
