import com.varnel.NorvocBridge;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.UnaryOperator;

/**
 * The bridge library as the Java program sees it: tables of inputs and results for each
 * native method, null arguments, characters beyond the Basic Multilingual Plane and NUL in
 * both directions, and the same calls from several threads at once. Run with TZ=UTC and
 * -Dnorvoc.version.prefix set to "<version>/" of the build. Exit code 1 on any failure.
 */
public final class NorvocBridgeTest {
    private static final String STATUS =
        "8E02000089B90000020001020100070232000C01788104E5870A008F";
    private static final String STATUS_JSON =
        "[{\"msg\":\"STATUS\",\"decoder_id\":\"0A87E5\",\"noise\":1,\"temperature\":50,"
            + "\"input_voltage\":120}]";
    private static final String NETWORK = "8E02420023920000160008046401A8C08104E5870A008F";
    // Decoder 0A87E5, number 7, transponder 4711, 2025-01-01 12:00:00.5 UTC, transponder
    // code U+1F600 (a character outside the Basic Multilingual Plane).
    private static final String PASSING =
        "8E020000A0F7000001008104E5870A00010407000000030467120000040820B1FFC8A32A06000802"
            + "08000A04F09F98808F";
    private static final String PASSING_JSON =
        "[{\"msg\":\"PASSING\",\"decoder_id\":\"0A87E5\",\"passing_number\":7,"
            + "\"transponder\":4711,\"rtc_time\":\"2025-01-01 12:00:00.500\",\"low_battery\":false,"
            + "\"resend\":false,\"modified\":false,\"gps_locked\":true,\"tran_code\":\"\uD83D\uDE00\"}]";
    private static final String VERSION_REQUEST = "8E02000080A7000003008F";
    private static final String VERSION_TYPE_REQUEST = "8E020000A8650000030001008F";
    private static final String DISCOVERY_REQUEST = "8E024200ACC50000160008008F";
    private static final String NULL_ERROR = "Error Null pointer in get_object_class";
    private static final String SMILE = "\uD83D\uDE00";

    private static final List<String> failures = new ArrayList<>();

    private record Case(String name, UnaryOperator<String> call, String input, String expected) {}

    private static List<Case> cases() {
        List<Case> c = new ArrayList<>();
        UnaryOperator<String> toJson = NorvocBridge::p3_to_json;
        UnaryOperator<String> network = NorvocBridge::p3_network_to_json;
        UnaryOperator<String> encode = NorvocBridge::encode;
        UnaryOperator<String> millis = NorvocBridge::time_to_millis;

        c.add(new Case("p3_to_json empty", toJson, "", "[]"));
        c.add(new Case("p3_to_json odd length", toJson, "8E0", "Invalid hex data 8E0"));
        c.add(new Case("p3_to_json not hex", toJson, "zz", "Invalid hex data zz"));
        c.add(new Case("p3_to_json status", toJson, STATUS, STATUS_JSON));
        c.add(new Case("p3_to_json status lower case", toJson, STATUS.toLowerCase(), STATUS_JSON));
        c.add(new Case("p3_to_json version record", toJson, VERSION_REQUEST, "[{\"msg\":\"VERSION\"}]"));
        c.add(new Case("p3_to_json version request", toJson, VERSION_TYPE_REQUEST, "[]"));
        c.add(new Case("p3_to_json passing", toJson, PASSING, PASSING_JSON));
        c.add(new Case("p3_to_json passing beats status", toJson, STATUS + PASSING, PASSING_JSON));
        c.add(new Case("p3_to_json first half", toJson, PASSING.substring(0, 40), "[]"));
        c.add(new Case("p3_to_json second half", toJson, PASSING.substring(40), "[]"));
        c.add(new Case("p3_to_json NUL and U+1F600", toJson, "a\u0000" + SMILE,
            "Invalid hex data a\u0000" + SMILE));
        c.add(new Case("p3_to_json lone surrogate", toJson, "\uD83D", "Invalid hex data \uFFFD"));

        c.add(new Case("network", network, NETWORK, "192.168.1.100;00:0A:87:E5"));
        c.add(new Case("network status", network, STATUS, "Invalid hex data " + STATUS));
        c.add(new Case("network odd", network, "8E0", "Invalid hex data 8E0"));

        c.add(new Case("encode version", encode, "{\"msg\":\"version\"}", VERSION_REQUEST));
        c.add(new Case("encode decoderType", encode,
            "{\"msg\":\"VERSION\",\"empty_fields\":[\"decoderType\"]}", VERSION_TYPE_REQUEST));
        c.add(new Case("encode decoderType twice", encode,
            "{\"msg\":\"VERSION\",\"empty_fields\":[\"gps\",\"decoderType\",\"decoderType\"]}",
            VERSION_TYPE_REQUEST));
        c.add(new Case("encode decodertype", encode,
            "{\"msg\":\"VERSION\",\"empty_fields\":[\"decodertype\"]}", VERSION_REQUEST));
        c.add(new Case("encode network settings", encode,
            "{\"msg\":\"NetworkSettings\",\"empty_fields\":[\"decoderType\"]}", DISCOVERY_REQUEST));
        c.add(new Case("encode status", encode, "{\"msg\":\"STATUS\"}", ""));
        c.add(new Case("encode array", encode, "[\"VERSION\",null]", VERSION_REQUEST));
        c.add(new Case("encode short array", encode, "[\"VERSION\"]", "Invalid JSON `[\"VERSION\"]`"));
        c.add(new Case("encode without msg", encode, "{\"empty_fields\":[]}",
            "Invalid JSON `{\"empty_fields\":[]}`"));
        c.add(new Case("encode letter behind", encode, "{\"msg\":\"VERSION\"}x",
            "Invalid JSON `{\"msg\":\"VERSION\"}x`"));
        c.add(new Case("encode white space behind", encode, "{\"msg\":\"VERSION\"} \n", VERSION_REQUEST));
        c.add(new Case("encode extra member", encode,
            "{\"msg\":\"VERSION\",\"extra\":{\"a\":[1,2]}}", VERSION_REQUEST));
        c.add(new Case("encode msg twice", encode, "{\"msg\":\"VERSION\",\"msg\":\"VERSION\"}",
            "Invalid JSON `{\"msg\":\"VERSION\",\"msg\":\"VERSION\"}`"));
        c.add(new Case("encode NUL behind", encode, "{\"msg\":\"VERSION\"}\u0000",
            "Invalid JSON `{\"msg\":\"VERSION\"}\u0000`"));
        c.add(new Case("encode U+1F600 name", encode, "{\"msg\":\"" + SMILE + "\"}", ""));
        c.add(new Case("encode U+1F600 echoed", encode, SMILE, "Invalid JSON `" + SMILE + "`"));

        c.add(new Case("millis epoch", millis, "1970-01-01 00:00:00.000", "0"));
        c.add(new Case("millis no fraction", millis, "2025-01-01 12:00:00", "1735732800000"));
        c.add(new Case("millis fraction", millis, "2025-01-01 12:00:00.000", "1735732800000"));
        c.add(new Case("millis half", millis, "2025-01-01 12:00:00.5", "1735732800500"));
        c.add(new Case("millis four digits", millis, "2025-01-01 12:00:00.1239", "1735732800123"));
        c.add(new Case("millis 30 February", millis, "2025-02-30 10:00:00.000", "0"));
        c.add(new Case("millis T", millis, "2025-01-01T12:00:00.000", "0"));
        c.add(new Case("millis offset", millis, "2025-01-01 12:00:00.000+01:00", "0"));

        for (UnaryOperator<String> call : List.of(toJson, network, encode, millis)) {
            c.add(new Case("null argument", call, null, NULL_ERROR));
        }
        return c;
    }

    private static String show(String s) {
        if (s == null) return "null";
        StringBuilder b = new StringBuilder("\"");
        for (char ch : s.toCharArray()) {
            if (ch < 0x20 || ch > 0x7E) b.append(String.format("\\u%04X", (int) ch));
            else b.append(ch);
        }
        return b.append('"').toString();
    }

    private static synchronized void fail(String text) {
        failures.add(text);
        System.out.println("FAILED " + text);
    }

    private static boolean run(Case c) {
        String actual = c.call().apply(c.input());
        if (!c.expected().equals(actual)) {
            fail(c.name() + ": input " + show(c.input()) + " gave " + show(actual) + ", expected "
                + show(c.expected()));
            return false;
        }
        return true;
    }

    public static void main(String[] args) throws Exception {
        List<Case> cases = cases();
        for (Case c : cases) run(c);

        // "<version>/<build id>": the id is taken when the library is built.
        String expectedPrefix = System.getProperty("norvoc.version.prefix");
        String version = NorvocBridge.version();
        if (!version.startsWith(expectedPrefix) || version.length() == expectedPrefix.length()
            || !version.equals(NorvocBridge.version())) {
            fail("version " + show(version) + ", expected " + show(expectedPrefix) + " and the build id");
        }

        // The whole table from eight threads at once, many times over.
        ExecutorService pool = Executors.newFixedThreadPool(8);
        List<Future<Boolean>> results = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            final int offset = t;
            Callable<Boolean> work = () -> {
                boolean ok = true;
                for (int round = 0; round < 200; round++) {
                    for (int i = 0; i < cases.size(); i++) {
                        ok &= run(cases.get((i + offset * 5) % cases.size()));
                    }
                    ok &= version.equals(NorvocBridge.version());
                }
                return ok;
            };
            results.add(pool.submit(work));
        }
        for (Future<Boolean> r : results) {
            if (!r.get()) fail("concurrent calls gave a wrong result");
        }
        pool.shutdown();

        if (!failures.isEmpty()) {
            System.out.println(failures.size() + " failures");
            System.exit(1);
        }
        System.out.println("all " + cases.size() + " cases passed, also from 8 threads");
    }
}
