// A minimal program carrying the same version note as qelvaro.
int main()
{
    return 0;
}
