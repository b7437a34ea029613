// Does no work and exits at once with status zero.
int main(){}
