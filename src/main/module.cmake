# the agent executable; filled in with the server
