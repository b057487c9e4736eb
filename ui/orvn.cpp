// Program entry of the agent.
int main() { return 0; }
