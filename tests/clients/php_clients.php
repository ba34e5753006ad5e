<?php
// The cases in cases.json through PHP's two MySQL interfaces, as an application sends them:
// mysqli with native prepared statements, PDO with emulated and with native prepares, and each of
// them with the pattern written into the SQL text, on cp932, sjis and utf8mb4 connections.
//
//   php php_clients.php SOCKET DATABASE     (tests/clients/run.sh loads the fixture first)

mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
$cases = json_decode(file_get_contents(__DIR__ . '/cases.json'), true, 512, JSON_THROW_ON_ERROR);
[, $socket, $database] = $argv;

// PHP strings are bytes: the application encodes its text in the connection's set itself.
const ENCODINGS = ['utf8mb4' => 'UTF-8', 'cp932' => 'CP932', 'sjis' => 'SHIFT_JIS'];

$failures = [];
$checked = 0;

function encode(string $charset, string $text): string {
    $bytes = iconv('UTF-8', ENCODINGS[$charset], $text);
    if ($bytes === false) {
        throw new RuntimeException("$charset cannot encode $text");
    }
    return $bytes;
}

// Escaped before it is encoded: in Shift_JIS a character's second byte can be 0x5C (表 is 955C).
function literal(string $pattern): string {
    return "'" . str_replace(["\\", "'"], ["\\\\", "''"], $pattern) . "'";
}

// Each client answers a statement with a list of rows, each a list of values (NULL as null), or
// with the error text it raised.
final class MysqliClient {
    private array $links = [];
    public function __construct(private string $socket, private string $database) {}
    public string $name = 'mysqli';
    public bool $native = true;
    private function link(string $charset): mysqli {
        if (!isset($this->links[$charset])) {
            $link = new mysqli('localhost', 'root', '', $this->database, 0, $this->socket);
            $link->set_charset($charset);
            $this->links[$charset] = $link;
        }
        return $this->links[$charset];
    }
    public function run(string $charset, string $sql, ?string $param = null): array {
        $link = $this->link($charset);
        if ($param === null) {
            $result = $link->query($sql);
            return $result === true ? [] : $result->fetch_all(MYSQLI_NUM);
        }
        $statement = $link->prepare($sql);
        $statement->bind_param('s', $param);
        $statement->execute();
        $result = $statement->get_result();
        $rows = $result === false ? [] : $result->fetch_all(MYSQLI_NUM);
        $statement->close();
        return $rows;
    }
}

final class PdoClient {
    private array $links = [];
    public string $name;
    public bool $native;
    public function __construct(private string $socket, private string $database, private bool $emulate) {
        $this->name = $emulate ? 'PDO, emulated prepares' : 'PDO, native prepares';
        $this->native = !$emulate;
    }
    private function link(string $charset): PDO {
        if (!isset($this->links[$charset])) {
            $this->links[$charset] = new PDO("mysql:unix_socket={$this->socket};dbname={$this->database};charset=$charset",
                'root', '', [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_EMULATE_PREPARES => $this->emulate,
                             PDO::ATTR_STRINGIFY_FETCHES => false]);
        }
        return $this->links[$charset];
    }
    public function run(string $charset, string $sql, ?string $param = null): array {
        $link = $this->link($charset);
        if ($param === null && $sql === 'SHOW WARNINGS') {
            // MySQL does not prepare SHOW WARNINGS ("not supported in the prepared statement
            // protocol"), so it is sent as text, as emulated prepares send it.
            $link->setAttribute(PDO::ATTR_EMULATE_PREPARES, true);
            $rows = $link->query($sql)->fetchAll(PDO::FETCH_NUM);
            $link->setAttribute(PDO::ATTR_EMULATE_PREPARES, $this->emulate);
            return $rows;
        }
        if ($param === null) {
            return $link->query($sql)->fetchAll(PDO::FETCH_NUM);
        }
        $statement = $link->prepare($sql);
        $statement->execute([$param]);
        return $statement->fetchAll(PDO::FETCH_NUM);
    }
}

$clients = [new MysqliClient($socket, $database), new PdoClient($socket, $database, true), new PdoClient($socket, $database, false)];
$mysql = !str_contains(strtolower($clients[0]->run('utf8mb4', 'SELECT VERSION()')[0][0]), 'mariadb');

function check(string $what, $got, $want): void {
    global $failures, $checked;
    $checked++;
    if ($got !== $want) {
        $failures[] = "$what: got " . json_encode($got, JSON_UNESCAPED_UNICODE) . ', expected '
            . json_encode($want, JSON_UNESCAPED_UNICODE);
    }
}

// Rows as integers (emulated prepares fetch strings), NULL kept.
function values(array $rows): array {
    return array_map(fn($row) => array_map(fn($v) => $v === null ? null : (int)$v, $row), $rows);
}

function ids($client, string $charset, string $sql, ?string $param = null): array {
    return array_column(values($client->run($charset, $sql, $param)), 0);
}

// The statement with the pattern bound, then with it written in as a literal.
function statements(string $charset, string $sql, string $pattern): array {
    return ['bound' => [encode($charset, $sql), encode($charset, $pattern)],
            'literal' => [encode($charset, str_replace('?', literal($pattern), $sql)), null]];
}

function add_rule($client, string $charset, string $table, string $pattern): int {
    $client->run($charset, "INSERT INTO $table (p) VALUES (?)", encode($charset, $pattern));
    return values($client->run($charset, 'SELECT LAST_INSERT_ID()'))[0][0];
}

foreach ($clients as $client) {
    $who = $client->name;
    foreach ($cases['cells'] as $cell) {
        $sql = "SELECT id FROM t_{$cell['column']} WHERE {$cell['form']} ORDER BY id";
        foreach ($cell['patterns'] as $name) {
            $pattern = $cases['patterns'][$name];
            foreach (statements($cell['connection'], $sql, $pattern['text']) as $way => [$text, $param]) {
                check("$who, {$cell['connection']} connection, {$cell['column']} column, $way $name: {$cell['form']}",
                      ids($client, $cell['connection'], $text, $param), $pattern['rows']);
            }
        }
    }
    foreach ($cases['rule_cells'] as $cell) {
        foreach ($cell['patterns'] as $name) {
            $pattern = $cases['patterns'][$name];
            $rule = add_rule($client, $cell['connection'], $cell['rules'], $pattern['text']);
            foreach ($cell['columns'] as $column) {
                $sql = "SELECT t.id FROM t_$column t JOIN {$cell['rules']} r ON r.id = $rule WHERE {$cell['form']} ORDER BY t.id";
                check("$who, {$cell['connection']} connection, $column column, $name from {$cell['rules']}: {$cell['form']}",
                      ids($client, $cell['connection'], $sql), $pattern['rows']);
            }
        }
    }
    foreach ($cases['traps'] as $trap) {
        $charset = $trap['connection'];
        $table = "t_{$trap['column']}";
        $what = "$who, {$trap['trap']} ($charset connection, {$trap['column']} column, {$trap['form']}";
        // A statement the server refuses where a row was expected is a failure of its own, not the end.
        try {
            if (isset($trap['rules'])) {
                $rule = add_rule($client, $charset, $trap['rules'], $trap['pattern']);
                check("$what, stored bytes)", $client->run($charset, "SELECT HEX(p) FROM {$trap['rules']} WHERE id = $rule"),
                      [[$trap['stored_hex']]]);
                check("$what)", ids($client, $charset, "SELECT t.id FROM $table t JOIN {$trap['rules']} r ON r.id = $rule "
                                                     . "WHERE {$trap['form']} ORDER BY t.id"), $trap['rows']);
                continue;
            }
            foreach (statements($charset, "SELECT id FROM $table WHERE {$trap['form']} ORDER BY id", $trap['pattern'])
                     as $way => [$sql, $param]) {
                if ($way === 'bound' && $client->native && $mysql && isset($trap['mysql_bound_error'])) {
                    // MySQL refuses to convert a bound parameter into a set that lacks one of its
                    // characters, where MariaDB writes '?'.
                    try {
                        $got = json_encode(ids($client, $charset, $sql, $param));
                    } catch (mysqli_sql_exception | PDOException $error) {
                        $got = $error->getMessage();
                    }
                    check("$what, $way)", str_contains($got, $trap['mysql_bound_error']) ? true : $got, true);
                } elseif (isset($trap['rows'])) {
                    check("$what, $way)", ids($client, $charset, $sql, $param), $trap['rows']);
                } elseif (isset($trap['error'])) {
                    try {
                        $got = json_encode(ids($client, $charset, $sql, $param));
                    } catch (mysqli_sql_exception | PDOException $error) {
                        $got = $error->getMessage();
                    }
                    check("$what, $way)", str_contains($got, $trap['error']) ? true : $got, true);
                }
            }
            // One statement a row: a failed row turns the rest of its statement into NULLs, in an order
            // the server chooses.
            foreach ($trap['each_row'] ?? [] as $row => $want) {
                foreach (statements($charset, "SELECT {$trap['form']} FROM $table WHERE id = $row", $trap['pattern'])
                         as $way => [$sql, $param]) {
                    check("$what, row $row, $way)", values($client->run($charset, $sql, $param)), [[$want]]);
                }
            }
            if ($trap['null_found'] ?? false) {
                foreach (statements($charset, "SELECT COUNT(*) > 0 FROM $table WHERE {$trap['form']} IS NULL", $trap['pattern'])
                         as $way => [$sql, $param]) {
                    check("$what, $way)", values($client->run($charset, $sql, $param)), [[1]]);
                    check("$what, $way, warnings)", $client->run($charset, 'SHOW WARNINGS'), []);
                }
            }
        } catch (mysqli_sql_exception | PDOException $error) {
            $failures[] = "$what): raised " . $error->getMessage();
        }
    }
}

// The client's own encoder, which the README warns about: it decides the bytes before the server
// sees them.
foreach ([['〜～', 'CP932', '81608160'], ['～', 'SHIFT_JIS', false], ['①', 'SHIFT_JIS', false]] as [$text, $to, $want]) {
    $got = @iconv('UTF-8', $to, $text);
    check("iconv to $to on $text", $got === false ? false : strtoupper(bin2hex($got)), $want);
}

foreach ($failures as $failure) {
    echo "FAIL $failure\n";
}
echo 'PHP ' . PHP_VERSION . ' (mysqli, PDO): ' . ($checked - count($failures)) . " of $checked answers as expected\n";
exit($failures ? 1 : 0);
