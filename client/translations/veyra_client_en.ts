<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>BannedNodesScreen</name>
    <message>
        <source>Заблокированных нод нет</source>
        <translation>There are no blocked nodes</translation>
    </message>
    <message>
        <source>Заблокировать ноду можно с главного экрана, пока клиент к ней подключён.</source>
        <translation>You can block a node from the home screen while the client is connected to it.</translation>
    </message>
    <message>
        <source>Разблокировать эту ноду</source>
        <translation>Unblock this node</translation>
    </message>
</context>
<context>
    <name>ConfirmDialog</name>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>ConnectionStatusCard</name>
    <message>
        <source>Состояние подключения</source>
        <translation>Connection status</translation>
    </message>
    <message>
        <source>Нода</source>
        <translation>Node</translation>
    </message>
    <message>
        <source>Больше не подключать меня к этой ноде</source>
        <translation>Do not connect me to this node again</translation>
    </message>
    <message>
        <source>Заблокировать</source>
        <translation>Block</translation>
    </message>
</context>
<context>
    <name>ConnectionsScreen</name>
    <message>
        <source>Поиск по имени или адресу</source>
        <translation>Search by name or address</translation>
    </message>
    <message>
        <source>Решение</source>
        <translation>Decision</translation>
    </message>
    <message>
        <source>Показано</source>
        <translation>Shown</translation>
    </message>
    <message>
        <source>Соединений пока нет</source>
        <translation>No connections yet</translation>
    </message>
    <message>
        <source>Нет соединений по этому фильтру</source>
        <translation>No connections match this filter</translation>
    </message>
    <message>
        <source>Правило</source>
        <translation>Rule</translation>
    </message>
    <message>
        <source>Добавить правило для этого сайта</source>
        <translation>Add a rule for this site</translation>
    </message>
</context>
<context>
    <name>CoreScreen</name>
    <message>
        <source>Версия ядра</source>
        <translation>Core version</translation>
    </message>
    <message>
        <source>ID клиента</source>
        <translation>Client ID</translation>
    </message>
    <message>
        <source>Копировать ID клиента</source>
        <translation>Copy client ID</translation>
    </message>
    <message>
        <source>О программе</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Veyra — это современный инструмент для настройки сетевых правил и управления трафиком.</source>
        <translation>Veyra is a modern tool for setting up network rules and managing traffic.</translation>
    </message>
    <message>
        <source>Он позволяет точно контролировать, как и куда идут соединения, обеспечивая стабильную и понятную работу сети.</source>
        <translation>It lets you control precisely how and where connections go, for a stable and understandable network.</translation>
    </message>
    <message>
        <source>Veyra создан для пользователей, которым нужен надёжный и гибкий способ управлять сетевым поведением.</source>
        <translation>Veyra is made for users who need a reliable and flexible way to manage network behaviour.</translation>
    </message>
    <message>
        <source>Данное программное обеспечение предоставляется &quot;как есть&quot;. Разработчик не несет ответственности за любые последствия использования.</source>
        <translation>This software is provided &quot;as is&quot;. The developer is not liable for any consequences of its use.</translation>
    </message>
    <message>
        <source>Полезные ссылки</source>
        <translation>Useful links</translation>
    </message>
</context>
<context>
    <name>CoreSelectionDialog</name>
    <message>
        <source>Выбор ядра</source>
        <translation>Core selection</translation>
    </message>
    <message>
        <source>Обнаружено два ядра. Выберите, с каким хотите работать:</source>
        <translation>Two cores were found. Choose which one to work with:</translation>
    </message>
    <message>
        <source>Ядро на роутере</source>
        <translation>Router core</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Подтвердить</source>
        <translation>Confirm</translation>
    </message>
</context>
<context>
    <name>CoreTile</name>
    <message>
        <source>Версия</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Устройство</source>
        <translation>Device</translation>
    </message>
</context>
<context>
    <name>DnsCard</name>
    <message>
        <source>DNS запросы</source>
        <translation>DNS queries</translation>
    </message>
    <message>
        <source>DNS переводит имена сайтов, например example.com, в IP-адреса, по которым устройство их находит. Здесь показано общее число DNS-запросов и число запросов, отклонённых фильтром слежки и рекламы.</source>
        <translation>DNS turns site names such as example.com into the IP addresses your device reaches them at. This card shows the total number of DNS queries and the number of queries rejected by the tracking and advertising filter.</translation>
    </message>
    <message>
        <source>запросов</source>
        <translation>requests</translation>
    </message>
    <message>
        <source>заблок.</source>
        <translation>blocked</translation>
    </message>
</context>
<context>
    <name>ExitRuleList</name>
    <message>
        <source>192.168.1.0/24 или 8.8.8.8</source>
        <translation>192.168.1.0/24 or 8.8.8.8</translation>
    </message>
    <message>
        <source>Выберите страну</source>
        <translation>Choose a country</translation>
    </message>
    <message>
        <source>Добавить</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>Нет добавленных IP</source>
        <translation>No IPs added</translation>
    </message>
    <message>
        <source>Нет добавленных доменов</source>
        <translation>No domains added</translation>
    </message>
    <message>
        <source>Базовое правило</source>
        <translation>Base rule</translation>
    </message>
    <message>
        <source>Удалить</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>Новый IP-адрес или сеть</source>
        <translation>New IP address or network</translation>
    </message>
    <message>
        <source>Новый домен</source>
        <translation>New domain</translation>
    </message>
    <message>
        <source>Страна выхода для нового правила</source>
        <translation>Exit country for the new rule</translation>
    </message>
    <message>
        <source>Страна выхода</source>
        <translation>Exit country</translation>
    </message>
</context>
<context>
    <name>HitsBadge</name>
    <message>
        <source>Срабатываний</source>
        <translation>Hits</translation>
    </message>
    <message>
        <source>Новых соединений по этому правилу с последнего изменения правил</source>
        <translation>New connections decided by this rule since the rules last changed</translation>
    </message>
</context>
<context>
    <name>HomeScreen</name>
    <message>
        <source>Входящий</source>
        <translation>Inbound</translation>
    </message>
    <message>
        <source>Входящий трафик</source>
        <translation>Inbound traffic</translation>
    </message>
    <message>
        <source>Объём данных, полученных вашим устройством через сеть Veyra. Включает весь входящий трафик: загрузку файлов, просмотр сайтов, потоковое видео и другие данные.</source>
        <translation>The amount of data received by your device through the Veyra network. It includes all inbound traffic: file downloads, browsing, streaming video and other data.</translation>
    </message>
    <message>
        <source>Исходящий</source>
        <translation>Outbound</translation>
    </message>
    <message>
        <source>Исходящий трафик</source>
        <translation>Outbound traffic</translation>
    </message>
    <message>
        <source>Объём данных, отправленных вашим устройством через сеть Veyra. Включает исходящие запросы, загрузку данных на ноды и другой исходящий трафик.</source>
        <translation>The amount of data sent by your device through the Veyra network. It includes outgoing requests, uploads to nodes and other outbound traffic.</translation>
    </message>
</context>
<context>
    <name>InfoIcon</name>
    <message>
        <source>Понятно</source>
        <translation>Got it</translation>
    </message>
    <message>
        <source>Справка</source>
        <translation>Help</translation>
    </message>
</context>
<context>
    <name>InitializationScreen</name>
    <message>
        <source>Поиск ядра...</source>
        <translation>Searching for the core...</translation>
    </message>
    <message>
        <source>Повторить</source>
        <translation>Retry</translation>
    </message>
</context>
<context>
    <name>Lang</name>
    <message>
        <source>Версия</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>д</source>
        <translation>d</translation>
    </message>
    <message>
        <source>ч</source>
        <translation>hr</translation>
    </message>
    <message>
        <source>мин</source>
        <translation>min</translation>
    </message>
    <message>
        <source>сек</source>
        <translation>sec</translation>
    </message>
    <message>
        <source>ОАЭ</source>
        <translation>UAE</translation>
    </message>
    <message>
        <source>Ангилья</source>
        <translation>Anguilla</translation>
    </message>
    <message>
        <source>Ангилью</source>
        <translation>Anguilla</translation>
    </message>
    <message>
        <source>Аргентина</source>
        <translation>Argentina</translation>
    </message>
    <message>
        <source>Аргентину</source>
        <translation>Argentina</translation>
    </message>
    <message>
        <source>Австрия</source>
        <translation>Austria</translation>
    </message>
    <message>
        <source>Австрию</source>
        <translation>Austria</translation>
    </message>
    <message>
        <source>Австралия</source>
        <translation>Australia</translation>
    </message>
    <message>
        <source>Австралию</source>
        <translation>Australia</translation>
    </message>
    <message>
        <source>Бельгия</source>
        <translation>Belgium</translation>
    </message>
    <message>
        <source>Бельгию</source>
        <translation>Belgium</translation>
    </message>
    <message>
        <source>Болгария</source>
        <translation>Bulgaria</translation>
    </message>
    <message>
        <source>Болгарию</source>
        <translation>Bulgaria</translation>
    </message>
    <message>
        <source>Бразилия</source>
        <translation>Brazil</translation>
    </message>
    <message>
        <source>Бразилию</source>
        <translation>Brazil</translation>
    </message>
    <message>
        <source>Беларусь</source>
        <translation>Belarus</translation>
    </message>
    <message>
        <source>Канада</source>
        <translation>Canada</translation>
    </message>
    <message>
        <source>Канаду</source>
        <translation>Canada</translation>
    </message>
    <message>
        <source>Швейцария</source>
        <translation>Switzerland</translation>
    </message>
    <message>
        <source>Швейцарию</source>
        <translation>Switzerland</translation>
    </message>
    <message>
        <source>Чили</source>
        <translation>Chile</translation>
    </message>
    <message>
        <source>Колумбия</source>
        <translation>Colombia</translation>
    </message>
    <message>
        <source>Колумбию</source>
        <translation>Colombia</translation>
    </message>
    <message>
        <source>Чехия</source>
        <translation>Czechia</translation>
    </message>
    <message>
        <source>Чехию</source>
        <translation>Czechia</translation>
    </message>
    <message>
        <source>Германия</source>
        <translation>Germany</translation>
    </message>
    <message>
        <source>Германию</source>
        <translation>Germany</translation>
    </message>
    <message>
        <source>Дания</source>
        <translation>Denmark</translation>
    </message>
    <message>
        <source>Данию</source>
        <translation>Denmark</translation>
    </message>
    <message>
        <source>Эстония</source>
        <translation>Estonia</translation>
    </message>
    <message>
        <source>Эстонию</source>
        <translation>Estonia</translation>
    </message>
    <message>
        <source>Испания</source>
        <translation>Spain</translation>
    </message>
    <message>
        <source>Испанию</source>
        <translation>Spain</translation>
    </message>
    <message>
        <source>Финляндия</source>
        <translation>Finland</translation>
    </message>
    <message>
        <source>Финляндию</source>
        <translation>Finland</translation>
    </message>
    <message>
        <source>Микронезия</source>
        <translation>Micronesia</translation>
    </message>
    <message>
        <source>Микронезию</source>
        <translation>Micronesia</translation>
    </message>
    <message>
        <source>Франция</source>
        <translation>France</translation>
    </message>
    <message>
        <source>Францию</source>
        <translation>France</translation>
    </message>
    <message>
        <source>Великобритания</source>
        <translation>United Kingdom</translation>
    </message>
    <message>
        <source>Великобританию</source>
        <translation>United Kingdom</translation>
    </message>
    <message>
        <source>Гернси</source>
        <translation>Guernsey</translation>
    </message>
    <message>
        <source>Греция</source>
        <translation>Greece</translation>
    </message>
    <message>
        <source>Грецию</source>
        <translation>Greece</translation>
    </message>
    <message>
        <source>Гонконг</source>
        <translation>Hong Kong</translation>
    </message>
    <message>
        <source>Ирландия</source>
        <translation>Ireland</translation>
    </message>
    <message>
        <source>Ирландию</source>
        <translation>Ireland</translation>
    </message>
    <message>
        <source>Израиль</source>
        <translation>Israel</translation>
    </message>
    <message>
        <source>Остров Мэн</source>
        <translation>Isle of Man</translation>
    </message>
    <message>
        <source>Индия</source>
        <translation>India</translation>
    </message>
    <message>
        <source>Индию</source>
        <translation>India</translation>
    </message>
    <message>
        <source>Британская территория</source>
        <translation>British Territory</translation>
    </message>
    <message>
        <source>Британскую территорию</source>
        <translation>British Territory</translation>
    </message>
    <message>
        <source>Италия</source>
        <translation>Italy</translation>
    </message>
    <message>
        <source>Италию</source>
        <translation>Italy</translation>
    </message>
    <message>
        <source>Джерси</source>
        <translation>Jersey</translation>
    </message>
    <message>
        <source>Япония</source>
        <translation>Japan</translation>
    </message>
    <message>
        <source>Японию</source>
        <translation>Japan</translation>
    </message>
    <message>
        <source>Южная Корея</source>
        <translation>South Korea</translation>
    </message>
    <message>
        <source>Южную Корею</source>
        <translation>South Korea</translation>
    </message>
    <message>
        <source>Казахстан</source>
        <translation>Kazakhstan</translation>
    </message>
    <message>
        <source>Литва</source>
        <translation>Lithuania</translation>
    </message>
    <message>
        <source>Литву</source>
        <translation>Lithuania</translation>
    </message>
    <message>
        <source>Латвия</source>
        <translation>Latvia</translation>
    </message>
    <message>
        <source>Латвию</source>
        <translation>Latvia</translation>
    </message>
    <message>
        <source>Черногория</source>
        <translation>Montenegro</translation>
    </message>
    <message>
        <source>Черногорию</source>
        <translation>Montenegro</translation>
    </message>
    <message>
        <source>Мексика</source>
        <translation>Mexico</translation>
    </message>
    <message>
        <source>Мексику</source>
        <translation>Mexico</translation>
    </message>
    <message>
        <source>Малайзия</source>
        <translation>Malaysia</translation>
    </message>
    <message>
        <source>Малайзию</source>
        <translation>Malaysia</translation>
    </message>
    <message>
        <source>Нидерланды</source>
        <translation>Netherlands</translation>
    </message>
    <message>
        <source>Норвегия</source>
        <translation>Norway</translation>
    </message>
    <message>
        <source>Норвегию</source>
        <translation>Norway</translation>
    </message>
    <message>
        <source>Новая Зеландия</source>
        <translation>New Zealand</translation>
    </message>
    <message>
        <source>Новую Зеландию</source>
        <translation>New Zealand</translation>
    </message>
    <message>
        <source>Перу</source>
        <translation>Peru</translation>
    </message>
    <message>
        <source>Филиппины</source>
        <translation>Philippines</translation>
    </message>
    <message>
        <source>Польша</source>
        <translation>Poland</translation>
    </message>
    <message>
        <source>Польшу</source>
        <translation>Poland</translation>
    </message>
    <message>
        <source>Португалия</source>
        <translation>Portugal</translation>
    </message>
    <message>
        <source>Португалию</source>
        <translation>Portugal</translation>
    </message>
    <message>
        <source>Румыния</source>
        <translation>Romania</translation>
    </message>
    <message>
        <source>Румынию</source>
        <translation>Romania</translation>
    </message>
    <message>
        <source>Россия</source>
        <translation>Russia</translation>
    </message>
    <message>
        <source>Россию</source>
        <translation>Russia</translation>
    </message>
    <message>
        <source>Саудовская Аравия</source>
        <translation>Saudi Arabia</translation>
    </message>
    <message>
        <source>Саудовскую Аравию</source>
        <translation>Saudi Arabia</translation>
    </message>
    <message>
        <source>Швеция</source>
        <translation>Sweden</translation>
    </message>
    <message>
        <source>Швецию</source>
        <translation>Sweden</translation>
    </message>
    <message>
        <source>Сингапур</source>
        <translation>Singapore</translation>
    </message>
    <message>
        <source>Таиланд</source>
        <translation>Thailand</translation>
    </message>
    <message>
        <source>Турция</source>
        <translation>Turkey</translation>
    </message>
    <message>
        <source>Турцию</source>
        <translation>Turkey</translation>
    </message>
    <message>
        <source>Тайвань</source>
        <translation>Taiwan</translation>
    </message>
    <message>
        <source>Украина</source>
        <translation>Ukraine</translation>
    </message>
    <message>
        <source>Украину</source>
        <translation>Ukraine</translation>
    </message>
    <message>
        <source>США</source>
        <translation>United States</translation>
    </message>
    <message>
        <source>Уругвай</source>
        <translation>Uruguay</translation>
    </message>
    <message>
        <source>Вьетнам</source>
        <translation>Vietnam</translation>
    </message>
    <message>
        <source>ЮАР</source>
        <translation>South Africa</translation>
    </message>
    <message>
        <source>нода</source>
        <translation>node</translation>
    </message>
    <message>
        <source>ноды</source>
        <translation>nodes</translation>
    </message>
    <message>
        <source>нод</source>
        <translation>nodes</translation>
    </message>
    <message>
        <source>Не удалось подключиться ни к одному ядру. Проверьте соединение.</source>
        <translation>Could not connect to any core. Check the connection.</translation>
    </message>
    <message>
        <source>Не выбран источник ядра</source>
        <translation>No core source selected</translation>
    </message>
    <message>
        <source>Не удалось отключить ядро перед переключением</source>
        <translation>Could not disconnect the core before switching</translation>
    </message>
    <message>
        <source>Адаптер не инициализирован</source>
        <translation>Adapter not initialised</translation>
    </message>
    <message>
        <source>Подключено</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>Все доступные ноды заблокированы</source>
        <translation>All available nodes are blocked</translation>
    </message>
    <message>
        <source>Поиск ноды...</source>
        <translation>Searching for a node...</translation>
    </message>
    <message>
        <source>Отключено</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>Вы заблокировали все доступные ноды. Разблокируйте хотя бы одну, чтобы подключиться.</source>
        <translation>You have blocked all available nodes. Unblock at least one to connect.</translation>
    </message>
    <message>
        <source>Поиск ноды, пожалуйста подождите...</source>
        <translation>Searching for a node, please wait...</translation>
    </message>
    <message>
        <source>Длительность</source>
        <translation>Duration</translation>
    </message>
    <message>
        <source>Отключить</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>Подключение...</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>Подключить</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Сеть Veyra подключена!
Ваш трафик идет в соответствии с вашими настройками маршрутизации.</source>
        <translation>Veyra network connected!
Your traffic follows your routing settings.</translation>
    </message>
    <message>
        <source>Подождите, идёт поиск ноды и подключение...</source>
        <translation>Please wait, searching for a node and connecting...</translation>
    </message>
    <message>
        <source>Все доступные ноды заблокированы. Разблокируйте хотя бы одну в разделе «Заблокированные ноды».</source>
        <translation>All available nodes are blocked. Unblock at least one in the «Blocked nodes» section.</translation>
    </message>
    <message>
        <source>Открыть</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>Сеть Veyra отключена!
Весь ваш трафик идет напрямую.</source>
        <translation>Veyra network disconnected!
All your traffic now goes directly.</translation>
    </message>
    <message>
        <source>Ошибка отключения!</source>
        <translation>Disconnect error!</translation>
    </message>
    <message>
        <source>Ошибка подключения!</source>
        <translation>Connection error!</translation>
    </message>
    <message>
        <source>Нода ещё не выбрана</source>
        <translation>No node has been chosen yet</translation>
    </message>
    <message>
        <source>Заблокировать ноду?</source>
        <translation>Block the node?</translation>
    </message>
    <message>
        <source>Клиент больше не будет подключаться к ноде</source>
        <translation>The client will no longer connect to the node</translation>
    </message>
    <message>
        <source>Текущее подключение прервётся, будет выбрана другая нода.</source>
        <translation>The current connection will be interrupted and another node will be chosen.</translation>
    </message>
    <message>
        <source>Ошибка</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Нода заблокирована</source>
        <translation>Node blocked</translation>
    </message>
    <message>
        <source>заблокирован</source>
        <translation>blocked</translation>
    </message>
    <message>
        <source>напрямую</source>
        <translation>directly</translation>
    </message>
    <message>
        <source>через Veyra</source>
        <translation>via Veyra</translation>
    </message>
    <message>
        <source>Весь остальной трафик — напрямую</source>
        <translation>All other traffic — directly</translation>
    </message>
    <message>
        <source>Весь остальной трафик — заблокирован</source>
        <translation>All other traffic — blocked</translation>
    </message>
    <message>
        <source>Весь остальной трафик — через Veyra</source>
        <translation>All other traffic — via Veyra</translation>
    </message>
    <message>
        <source>через</source>
        <translation>via</translation>
    </message>
    <message>
        <source>Весь остальной трафик — автоматически</source>
        <translation>All other traffic — automatic</translation>
    </message>
    <message>
        <source>Весь остальной трафик — через</source>
        <translation>All other traffic — via</translation>
    </message>
    <message>
        <source>Не удалось загрузить настройки выхода</source>
        <translation>Could not load the exit settings</translation>
    </message>
    <message>
        <source>Базовое правило</source>
        <translation>Base rule</translation>
    </message>
    <message>
        <source>Через Veyra</source>
        <translation>Via Veyra</translation>
    </message>
    <message>
        <source>Напрямую</source>
        <translation>Direct</translation>
    </message>
    <message>
        <source>Заблокировать</source>
        <translation>Block</translation>
    </message>
    <message>
        <source>Весь трафик идет напрямую, минуя Veyra</source>
        <translation>All traffic goes directly, bypassing Veyra</translation>
    </message>
    <message>
        <source>Весь трафик блокируется</source>
        <translation>All traffic is blocked</translation>
    </message>
    <message>
        <source>Весь трафик идет через Veyra</source>
        <translation>All traffic goes via Veyra</translation>
    </message>
    <message>
        <source>Нет нод</source>
        <translation>No nodes</translation>
    </message>
    <message>
        <source>В выбранной стране сейчас нет нод. Запросы будут направлены через ближайшую доступную страну. Пожелание о размещении ноды в этой стране будет рассмотрено администрацией сервиса.</source>
        <translation>There are no nodes in the chosen country now. Requests will go through the nearest available country. The wish to place a node in this country will be passed on to the service administration.</translation>
    </message>
    <message>
        <source>Не удалось сохранить настройки выхода</source>
        <translation>Could not save the exit settings</translation>
    </message>
    <message>
        <source>Не удалось сохранить настройки маршрутизации</source>
        <translation>Could not save the routing settings</translation>
    </message>
    <message>
        <source>Настройки сохранены</source>
        <translation>Settings saved</translation>
    </message>
    <message>
        <source>Ядро недоступно</source>
        <translation>Core unavailable</translation>
    </message>
    <message>
        <source>Нода разблокирована</source>
        <translation>Node unblocked</translation>
    </message>
    <message>
        <source>ID клиента скопирован</source>
        <translation>Client ID copied</translation>
    </message>
    <message>
        <source>Ошибка загрузки логов</source>
        <translation>Error loading logs</translation>
    </message>
    <message>
        <source>Нет логов для сохранения</source>
        <translation>No logs to save</translation>
    </message>
    <message>
        <source>Логи сохранены</source>
        <translation>Logs saved</translation>
    </message>
    <message>
        <source>Основной протокол. Самый быстрый и универсальный вариант для большинства сетей и повседневного использования.</source>
        <translation>Main protocol. The fastest and most universal choice for most networks and everyday use.</translation>
    </message>
    <message>
        <source>Альтернативный протокол для постоянного соединения и обмена данными в реальном времени.</source>
        <translation>Alternative protocol for a persistent connection and real-time data exchange.</translation>
    </message>
    <message>
        <source>Современный альтернативный протокол, который может быть полезен в отдельных сетевых условиях.</source>
        <translation>Modern alternative protocol that can help in particular network conditions.</translation>
    </message>
    <message>
        <source>Перехватывает сетевой трафик средствами Windows и может использоваться как альтернатива виртуальному интерфейсу TUN.</source>
        <translation>Captures network traffic with Windows facilities and can be used instead of the TUN virtual interface.</translation>
    </message>
    <message>
        <source>Передаёт сетевые пакеты на обработку через Netfilter и позволяет использовать возможности сетевого экрана Linux.</source>
        <translation>Passes network packets for processing through Netfilter and lets you use the features of the Linux firewall.</translation>
    </message>
    <message>
        <source>Создаёт виртуальный сетевой интерфейс для перехвата трафика и подходит для большинства сценариев.</source>
        <translation>Creates a virtual network interface to capture traffic; suits most cases.</translation>
    </message>
    <message>
        <source>Автоматически</source>
        <translation>Automatically</translation>
    </message>
    <message>
        <source>Конфигурация скопирована</source>
        <translation>Configuration copied</translation>
    </message>
    <message>
        <source>Адрес скопирован</source>
        <translation>Address copied</translation>
    </message>
    <message>
        <source>Тип скопирован</source>
        <translation>Type copied</translation>
    </message>
    <message>
        <source>Порт скопирован</source>
        <translation>Port copied</translation>
    </message>
    <message>
        <source>Порт должен быть числом от 1 до 65535</source>
        <translation>The port must be a number from 1 to 65535</translation>
    </message>
    <message>
        <source>Обновление ядра</source>
        <translation>Core update</translation>
    </message>
    <message>
        <source>Установка ядра</source>
        <translation>Core installation</translation>
    </message>
    <message>
        <source>Для обновления ядра на роутере введите root пароль:</source>
        <translation>To update the core on the router, enter the root password:</translation>
    </message>
    <message>
        <source>Для установки ядра на роутер введите root пароль:</source>
        <translation>To install the core on the router, enter the root password:</translation>
    </message>
    <message>
        <source>Пароль пользователя root</source>
        <translation>Password of the root user</translation>
    </message>
    <message>
        <source>Продолжить</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>Обновление ядра...</source>
        <translation>Updating the core...</translation>
    </message>
    <message>
        <source>Установка ядра...</source>
        <translation>Installing the core...</translation>
    </message>
    <message>
        <source>Ядро успешно обновлено!</source>
        <translation>Core updated successfully!</translation>
    </message>
    <message>
        <source>Ядро успешно установлено!</source>
        <translation>Core installed successfully!</translation>
    </message>
    <message>
        <source>Установить ядро на роутер</source>
        <translation>Install the core on the router</translation>
    </message>
    <message>
        <source>Обновить ядро на роутере</source>
        <translation>Update the core on the router</translation>
    </message>
    <message>
        <source>Страна</source>
        <translation>Country</translation>
    </message>
    <message>
        <source>Скорость</source>
        <translation>Speed</translation>
    </message>
    <message>
        <source>Показать окно</source>
        <translation>Show window</translation>
    </message>
    <message>
        <source>Оставаться в трее при закрытии окна</source>
        <translation>Keep running in the tray when the window is closed</translation>
    </message>
    <message>
        <source>Выход</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Нет ответа от ядра</source>
        <translation>No answer from the core</translation>
    </message>
    <message>
        <source>Настройки сохранены. Ядро перезапускается, чтобы применить способ перехвата.</source>
        <translation>Settings saved. The core is restarting to apply the capture method.</translation>
    </message>
    <message>
        <source>Ядро перезапускается, чтобы применить способ перехвата...</source>
        <translation>The core is restarting to apply the capture method...</translation>
    </message>
    <message>
        <source>Ядро не ответило вовремя, изменения остались на странице</source>
        <translation>The core did not answer in time; the changes are still on the page</translation>
    </message>
    <message>
        <source>Ядро не вернулось после перезапуска</source>
        <translation>The core did not come back after the restart</translation>
    </message>
    <message>
        <source>Ядро не применило новый способ перехвата</source>
        <translation>The core did not apply the new capture method</translation>
    </message>
    <message>
        <source>Локальное ядро</source>
        <translation>Local core</translation>
    </message>
    <message>
        <source>Ядро на роутере</source>
        <translation>Router core</translation>
    </message>
    <message>
        <source>Трафик вне туннеля заблокирован</source>
        <translation>Traffic outside the tunnel is blocked</translation>
    </message>
    <message>
        <source>Адрес в локальной сети не найден</source>
        <translation>No local network address found</translation>
    </message>
    <message>
        <source>Страны</source>
        <translation>Countries</translation>
    </message>
    <message>
        <source>Домены</source>
        <translation>Domains</translation>
    </message>
    <message>
        <source>Без решения</source>
        <translation>No decision</translation>
    </message>
    <message>
        <source>Локальный адрес — всегда напрямую</source>
        <translation>Local address — always direct</translation>
    </message>
    <message>
        <source>DNS-запрос — всегда через Veyra</source>
        <translation>DNS query — always via Veyra</translation>
    </message>
    <message>
        <source>Проверка сети — всегда через Veyra</source>
        <translation>Network check — always via Veyra</translation>
    </message>
    <message>
        <source>Из DNS-ответа для</source>
        <translation>From the DNS answer for</translation>
    </message>
    <message>
        <source>Имя найдено проверочным запросом</source>
        <translation>The name was looked up for this check</translation>
    </message>
    <message>
        <source>DNS-ответов для этого имени ещё не было</source>
        <translation>No DNS answer for this name has been seen yet</translation>
    </message>
    <message>
        <source>Ещё адресов</source>
        <translation>More addresses</translation>
    </message>
    <message>
        <source>Все</source>
        <translation>All</translation>
    </message>
    <message>
        <source>Сохранённый список</source>
        <translation>Stored list</translation>
    </message>
    <message>
        <source>Загрузочная запись</source>
        <translation>Bootstrap record</translation>
    </message>
    <message>
        <source>Встроенный список</source>
        <translation>Built-in list</translation>
    </message>
    <message>
        <source>Резервная нода</source>
        <translation>Reserve node</translation>
    </message>
    <message>
        <source>мс</source>
        <translation>ms</translation>
    </message>
    <message>
        <source>Нода ещё не выбиралась</source>
        <translation>No node has been chosen yet</translation>
    </message>
    <message>
        <source>Подходящей ноды не нашлось</source>
        <translation>No suitable node was found</translation>
    </message>
    <message>
        <source>Выбрана</source>
        <translation>Chosen</translation>
    </message>
    <message>
        <source>самое быстрое подключение среди доступных нод</source>
        <translation>the fastest connection among the available nodes</translation>
    </message>
    <message>
        <source>Заблокирована вами</source>
        <translation>Blocked by you</translation>
    </message>
    <message>
        <source>На карантине ещё</source>
        <translation>Held back for another</translation>
    </message>
    <message>
        <source>Не ответила</source>
        <translation>No answer</translation>
    </message>
</context>
<context>
    <name>LogsScreen</name>
    <message>
        <source>Поиск</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>Очистить</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>Скачать</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>Нет записей логов</source>
        <translation>No log entries</translation>
    </message>
    <message>
        <source>Уровень</source>
        <translation>Level</translation>
    </message>
    <message>
        <source>Записи логов</source>
        <translation>Log entries</translation>
    </message>
</context>
<context>
    <name>MainLayout</name>
    <message>
        <source>Главная</source>
        <translation>Home</translation>
    </message>
    <message>
        <source>Маршрутизация</source>
        <translation>Routing</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>О программе</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Заблокированные ноды</source>
        <translation>Blocked nodes</translation>
    </message>
    <message>
        <source>Логи</source>
        <translation>Logs</translation>
    </message>
    <message>
        <source>Соединения</source>
        <translation>Connections</translation>
    </message>
</context>
<context>
    <name>RoutingRulesSummary</name>
    <message>
        <source>Текущие правила маршрутизации</source>
        <translation>Current routing rules</translation>
    </message>
    <message>
        <source>Маршрут трафика</source>
        <translation>Traffic route</translation>
    </message>
    <message>
        <source>Страна выхода</source>
        <translation>Exit country</translation>
    </message>
    <message>
        <source>Нет данных о правилах маршрутизации</source>
        <translation>No routing rule data</translation>
    </message>
    <message>
        <source>Настройки маршрутизации</source>
        <translation>Routing settings</translation>
    </message>
</context>
<context>
    <name>RoutingSettingsScreen</name>
    <message>
        <source>Маршрут трафика</source>
        <translation>Traffic route</translation>
    </message>
    <message>
        <source>Определяет, пойдёт ли запрос через сеть Veyra или напрямую. Базовое правило действует, если для запроса нет отдельного правила.</source>
        <translation>Decides whether a request goes through the Veyra network or directly. The base rule applies when there is no specific rule for the request.</translation>
    </message>
    <message>
        <source>Страна выхода</source>
        <translation>Exit country</translation>
    </message>
    <message>
        <source>Определяет страну, через которую Veyra отправит запрос. Страну можно задать для страны назначения, домена или IP. Если отдельного правила нет, используется базовая страна. Если в выбранной стране сейчас нет нод, запросы пойдут через ближайшую доступную страну, а пожелание о размещении ноды будет рассмотрено администрацией сервиса.</source>
        <translation>Decides the country through which Veyra sends a request. The country can be set for a destination country, a domain or an IP. Without a specific rule the base country is used. If the chosen country has no nodes at the moment, requests go through the nearest available country, and the wish for a node there is passed on to the service&apos;s administration.</translation>
    </message>
    <message>
        <source>Базовое правило</source>
        <translation>Base rule</translation>
    </message>
    <message>
        <source>Страны</source>
        <translation>Countries</translation>
    </message>
    <message>
        <source>Домены</source>
        <translation>Domains</translation>
    </message>
    <message>
        <source>Базовое правило выхода</source>
        <translation>Base exit rule</translation>
    </message>
    <message>
        <source>Автоматически</source>
        <translation>Automatically</translation>
    </message>
    <message>
        <source>Используется, если для запроса не задано пользовательское правило.</source>
        <translation>Used when no custom rule is set for a request.</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
</context>
<context>
    <name>RuleLink</name>
    <message>
        <source>Правило</source>
        <translation>Rule</translation>
    </message>
    <message>
        <source>Показать в списке</source>
        <translation>Show in the list</translation>
    </message>
</context>
<context>
    <name>SelectionPopover</name>
    <message>
        <source>Почему выбрана эта нода</source>
        <translation>Why this node was chosen</translation>
    </message>
    <message>
        <source>Время выбора</source>
        <translation>Chosen at</translation>
    </message>
    <message>
        <source>Страна подключения</source>
        <translation>Connection country</translation>
    </message>
    <message>
        <source>Ядро</source>
        <translation>Core</translation>
    </message>
    <message>
        <source>запасной выбор</source>
        <translation>fallback choice</translation>
    </message>
    <message>
        <source>Подключение</source>
        <translation>Connect time</translation>
    </message>
    <message>
        <source>Понятно</source>
        <translation>Got it</translation>
    </message>
</context>
<context>
    <name>SettingsScreen</name>
    <message>
        <source>Копировать</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>Предпочитаемая страна подключения</source>
        <translation>Preferred connection country</translation>
    </message>
    <message>
        <source>Транспортный протокол</source>
        <translation>Transport protocol</translation>
    </message>
    <message>
        <source>Способ перехвата трафика</source>
        <translation>Traffic capture method</translation>
    </message>
    <message>
        <source>Настройки приложения</source>
        <translation>Application settings</translation>
    </message>
    <message>
        <source>Тёмная тема</source>
        <translation>Dark theme</translation>
    </message>
    <message>
        <source>SOCKS5 прокси</source>
        <translation>SOCKS5 proxy</translation>
    </message>
    <message>
        <source>Локальный SOCKS5 сервер</source>
        <translation>Local SOCKS5 server</translation>
    </message>
    <message>
        <source>Порт</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>SOCKS5-прокси</source>
        <translation>SOCKS5 proxy</translation>
    </message>
    <message>
        <source>Копировать всё</source>
        <translation>Copy all</translation>
    </message>
    <message>
        <source>Прокси будет доступен вашим устройствам в локальной сети по адресу:</source>
        <translation>The proxy will be available to your devices on the local network at:</translation>
    </message>
    <message>
        <source>В настройках клиента укажите:</source>
        <translation>In the client&apos;s settings enter:</translation>
    </message>
    <message>
        <source>Тип</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>Адрес</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>Прокси доступен только внутри вашей сети и недоступен из интернета.</source>
        <translation>The proxy is reachable only inside your network, not from the internet.</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>Требуется библиотека WinDivert</source>
        <translation>WinDivert library required</translation>
    </message>
    <message>
        <source>Режим WinDivert не может быть выбран: рядом с программой отсутствуют файлы библиотеки.</source>
        <translation>WinDivert mode cannot be selected: the library files are missing next to the program.</translation>
    </message>
    <message>
        <source>Не найдено:</source>
        <translation>Not found:</translation>
    </message>
    <message>
        <source>Как установить:</source>
        <translation>How to install:</translation>
    </message>
    <message>
        <source>1. Скачайте архив WinDivert для Windows по ссылке ниже.
2. Распакуйте архив.
3. Скопируйте WinDivert.dll, WinDivert.lib и WinDivert64.sys в папку, где находится исполняемый файл программы.
4. Выберите режим WinDivert снова.</source>
        <translation>1. Download the WinDivert archive for Windows from the link below.
2. Unpack the archive.
3. Copy WinDivert.dll, WinDivert.lib and WinDivert64.sys into the folder that holds the program&apos;s executable.
4. Choose WinDivert mode again.</translation>
    </message>
    <message>
        <source>Скачать библиотеку</source>
        <translation>Download the library</translation>
    </message>
    <message>
        <source>Понятно</source>
        <translation>Got it</translation>
    </message>
    <message>
        <source>Защита от утечек</source>
        <translation>Leak protection</translation>
    </message>
    <message>
        <source>Блокировать трафик вне туннеля</source>
        <translation>Block traffic outside the tunnel</translation>
    </message>
    <message>
        <source>Пока туннель включён, в интернет не уйдёт ничего мимо него: ни во время переподключения, ни после сбоя ядра. Локальная сеть остаётся доступной.</source>
        <translation>While the tunnel is on, nothing reaches the internet around it: not while reconnecting, not after the core fails. The local network stays reachable.</translation>
    </message>
</context>
<context>
    <name>Sidebar</name>
    <message>
        <source>Переключить ядро</source>
        <translation>Switch core</translation>
    </message>
    <message>
        <source>Активное ядро</source>
        <translation>Active core</translation>
    </message>
    <message>
        <source>Закрыть меню</source>
        <translation>Close menu</translation>
    </message>
</context>
<context>
    <name>SiteCheckCard</name>
    <message>
        <source>Проверить сайт</source>
        <translation>Check a site</translation>
    </message>
    <message>
        <source>Имя сайта или IP-адрес</source>
        <translation>Site name or IP address</translation>
    </message>
    <message>
        <source>Проверить</source>
        <translation>Check</translation>
    </message>
    <message>
        <source>Решение</source>
        <translation>Decision</translation>
    </message>
    <message>
        <source>Закрыть</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Адреса этого имени</source>
        <translation>Addresses of this name</translation>
    </message>
    <message>
        <source>Адресов для этого имени пока нет</source>
        <translation>No addresses known for this name yet</translation>
    </message>
</context>
<context>
    <name>Snackbar</name>
    <message>
        <source>Закрыть</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>ThroughputGraph</name>
    <message>
        <source>Приём</source>
        <translation>Received</translation>
    </message>
    <message>
        <source>Передача</source>
        <translation>Sent</translation>
    </message>
</context>
<context>
    <name>TopBar</name>
    <message>
        <source>Меню</source>
        <translation>Menu</translation>
    </message>
</context>
<context>
    <name>ValueRuleList</name>
    <message>
        <source>192.168.1.0/24 или 8.8.8.8</source>
        <translation>192.168.1.0/24 or 8.8.8.8</translation>
    </message>
    <message>
        <source>Добавить</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>Нет добавленных IP</source>
        <translation>No IPs added</translation>
    </message>
    <message>
        <source>Нет добавленных доменов</source>
        <translation>No domains added</translation>
    </message>
    <message>
        <source>Удалить</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>Новый IP-адрес или сеть</source>
        <translation>New IP address or network</translation>
    </message>
    <message>
        <source>Новый домен</source>
        <translation>New domain</translation>
    </message>
    <message>
        <source>Действие для нового правила</source>
        <translation>Action for the new rule</translation>
    </message>
    <message>
        <source>Действие</source>
        <translation>Action</translation>
    </message>
</context>
</TS>
