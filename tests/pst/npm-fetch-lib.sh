# Sourced by the fetch scripts that take test data or peers from the npm
# registry at test time.

# npm_fetch_needed LABEL FILE TOOL...: exits the script (status 0) when FILE
# is already there, or when a tool is missing (the tests that use what it
# fetches then skip, and fail under CI); returns when the fetch should run.
npm_fetch_needed() {
    local label=$1 file=$2
    shift 2
    if [ -s "$file" ]; then
        echo "$label: present ($file)"
        exit 0
    fi
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$label: $tool is not installed; the tests that use it will skip"
            exit 0
        fi
    done
}
