qf_fuzz_target(asn_table LIBS qf_asn)
