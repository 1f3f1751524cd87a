qf_fuzz_target(whois_text LIBS qf_whois)
