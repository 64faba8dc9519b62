package com.varnel;

/**
 * The native methods of the norvoc bridge library (libnorvoc.so, norvoc.dll). Every method
 * takes and returns text; none throws for bad input: the result then says what was wrong.
 */
public final class NorvocBridge {
    static {
        System.loadLibrary("norvoc");
    }

    private NorvocBridge() {}

    /** P3 bytes as hexadecimal text to a JSON array of passings, or of VERSION and STATUS records. */
    public static native String p3_to_json(String hex);

    /** One network-settings (discovery answer) message as hexadecimal text to "ip;decoder_id". */
    public static native String p3_network_to_json(String hex);

    /** A JSON request ({"msg":"VERSION"}, {"msg":"NETWORKSETTINGS"}) to a P3 frame as hexadecimal text. */
    public static native String encode(String json);

    /** A local date-time text ("2025-08-02 10:20:30.123") to epoch milliseconds as decimal text. */
    public static native String time_to_millis(String time);

    /** The library's version text. */
    public static native String version();
}
