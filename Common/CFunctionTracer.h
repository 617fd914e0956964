// A scope object that writes "Entering <function>" when built and "Exiting
// <function>" when left, however it is left, at level 3, both with the line of the
// declaration. The texts it is given are not copied and must outlive it.
#pragma once

class CFunctionTracer {
public:
    CFunctionTracer(const char* functionName, const char* sourceFile, int line,
                    const wchar_t* otherFileName = nullptr);
    ~CFunctionTracer();
    CFunctionTracer(const CFunctionTracer&) = delete;
    CFunctionTracer& operator=(const CFunctionTracer&) = delete;

private:
    const char* m_functionName;
    const char* m_sourceFile;
    int m_line;
    const wchar_t* m_otherFileName;
};
