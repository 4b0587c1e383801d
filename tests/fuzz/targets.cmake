# Each name has {name}_fuzz.cpp here and a seed corpus in corpus/{name}/. The options are
# libFuzzer's, per target: a bigger input where the grammar needs one, a per-input time
# limit where the code must stay linear.
set(VELLANO_FUZZ_TARGETS
  range_header link_tokens router_decoding page_escaping inbound_mail customer_text
  folder_contact json_readers backup_restore update_unpack conversation_decision http_connection)
set(VELLANO_FUZZ_OPTIONS_range_header "-max_len=256")
set(VELLANO_FUZZ_OPTIONS_link_tokens "-max_len=512")
set(VELLANO_FUZZ_OPTIONS_router_decoding "-max_len=2048")
set(VELLANO_FUZZ_OPTIONS_page_escaping "-max_len=512")
set(VELLANO_FUZZ_OPTIONS_inbound_mail "-max_len=16384")
set(VELLANO_FUZZ_OPTIONS_customer_text "-max_len=65536 -timeout=10")
set(VELLANO_FUZZ_OPTIONS_folder_contact "-max_len=4096")
set(VELLANO_FUZZ_OPTIONS_json_readers "-max_len=4096")
set(VELLANO_FUZZ_OPTIONS_backup_restore "-max_len=65536")
set(VELLANO_FUZZ_OPTIONS_update_unpack "-max_len=65536")
set(VELLANO_FUZZ_OPTIONS_conversation_decision "-max_len=2048")
set(VELLANO_FUZZ_OPTIONS_http_connection "-max_len=4096 -timeout=20")
