qf_fuzz_target(dns_answer LIBS qf_dns)
