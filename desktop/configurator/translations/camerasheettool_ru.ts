<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>CameraListExporter</name>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Error open file</source>
        <translation>Ошибка открытия файла</translation>
    </message>
    <message>
        <source>Can&apos;t open schema file %1: %2.</source>
        <translation>Не удалось открыть файл шаблона %1: %2.</translation>
    </message>
    <message>
        <source>Can&apos;t open output file %1: %2.</source>
        <translation>Не удалось открыть файл списка камер %1: %2.</translation>
    </message>
    <message>
        <source>Can&apos;t open output file %1: it is a link to %2, and %3 does not exist.</source>
        <translation>Не удалось открыть файл списка камер %1: это ссылка на %2, а %3 не существует.</translation>
    </message>
    <message>
        <source>The database server %1 closed the connection without an answer; the camera list was not written.</source>
        <translation>Сервер базы данных %1 закрыл соединение, не ответив; список камер не записан.</translation>
    </message>
    <message>
        <source>The database server %1 answered with an empty text; the camera list was not written.</source>
        <translation>Сервер базы данных %1 прислал пустой ответ; список камер не записан.</translation>
    </message>
    <message>
        <source>The answer of the database server %1 (%2 characters) is not a camera table; the camera list was not written.</source>
        <translation>Ответ сервера базы данных %1 (%2 символов) не является таблицей камер; список камер не записан.</translation>
    </message>
    <message>
        <source>The database server %1 did not answer within %2 s; the camera list was not written.</source>
        <translation>Сервер базы данных %1 не ответил за %2 с; список камер не записан.</translation>
    </message>
    <message>
        <source>The answer of the database server %1 is larger than %2 MiB; the camera list was not written.</source>
        <translation>Ответ сервера базы данных %1 больше %2 МиБ; список камер не записан.</translation>
    </message>
    <message>
        <source>The answer of the database server %1 could not be read: %2. The camera list was not written.</source>
        <translation>Не удалось прочитать ответ сервера базы данных %1: %2. Список камер не записан.</translation>
    </message>
    <message>
        <source>The database server %1 refused the query: %2. The camera list was not written.</source>
        <translation>Сервер базы данных %1 отклонил запрос: %2. Список камер не записан.</translation>
    </message>
    <message>
        <source>%1 (channel %2): %3</source>
        <translation>%1 (канал %2): %3</translation>
    </message>
    <message>
        <source>The settings of these cameras could not be read; their model, fps, resolution and bitrate are left empty in the list:
%1

</source>
        <translation>Не удалось прочитать настройки этих камер; их модель, частота кадров, разрешение и битрейт в списке оставлены пустыми:
%1

</translation>
    </message>
    <message>
        <source>Camera list</source>
        <translation>Список камер</translation>
    </message>
    <message>
        <source>The camera list was written to %1.</source>
        <translation>Список камер записан в файл %1.</translation>
    </message>
    <message>
        <source>... and %1 more cameras (see the log)</source>
        <translation>... и ещё камер: %1 (см. журнал)</translation>
    </message>
    <message>
        <source>The database server %1 did not finish its answer within %2 s; the camera list was not written.</source>
        <translation>Сервер базы данных %1 не закончил ответ за %2 с; список камер не записан.</translation>
    </message>
    <message>
        <source>The database server %1 answered with the HTTP status %2; the camera list was not written.</source>
        <translation>Сервер базы данных %1 ответил кодом HTTP %2; список камер не записан.</translation>
    </message>
    <message>
        <source>The answer of the database server %1 broke off after %2 bytes; the camera list was not written.</source>
        <translation>Ответ сервера базы данных %1 оборвался после %2 байт; список камер не записан.</translation>
    </message>
    <message>
        <source>The answer of the database server %1 broke off after %2 of the %3 bytes it announced; the camera list was not written.</source>
        <translation>Ответ сервера базы данных %1 оборвался после %2 из объявленных %3 байт; список камер не записан.</translation>
    </message>
    <message>
        <source>The camera list could not be written to %1: %2. The earlier list in that file is left as it was.</source>
        <translation>Не удалось записать список камер в файл %1: %2. Прежний список в этом файле оставлен без изменений.</translation>
    </message>
    <message>
        <source>The camera list could not be written to %1: %2.</source>
        <translation>Не удалось записать список камер в файл %1: %2.</translation>
    </message>
    <message>
        <source>The database server %1 refused the query without saying why; the camera list was not written.</source>
        <translation>Сервер базы данных %1 отклонил запрос, не назвав причину; список камер не записан.</translation>
    </message>
</context>
<context>
    <name>ConfiguratorForm</name>
    <message>
        <source>The web server&apos;s password file was not written: the login may not hold &quot;:&quot; or control characters.</source>
        <translation>Файл паролей веб-сервера не записан: логин не может содержать «:» и управляющие символы.</translation>
    </message>
    <message>
        <source>The web server&apos;s password file was not written: the password may not hold a line break.</source>
        <translation>Файл паролей веб-сервера не записан: пароль не может содержать перевод строки.</translation>
    </message>
    <message>
        <source>The web server&apos;s password file was not written: there is no htpasswd program at %1.</source>
        <translation>Файл паролей веб-сервера не записан: нет программы htpasswd по пути %1.</translation>
    </message>
    <message>
        <source>The web server&apos;s password file was not written: %1 failed (see the log).</source>
        <translation>Файл паролей веб-сервера не записан: %1 завершилась с ошибкой (подробности в журнале).</translation>
    </message>
    <message>
        <source>The web server&apos;s password file %1 could not be replaced.</source>
        <translation>Не удалось заменить файл паролей веб-сервера %1.</translation>
    </message>
    <message>
        <source>The configuration was not migrated to the new port: %1 could not be run.</source>
        <translation>Конфигурация не перенесена на новый порт: не удалось запустить %1.</translation>
    </message>
    <message>
        <source>The settings key could not be limited to its owner and the web server&apos;s group: %1.</source>
        <translation>Не удалось ограничить доступ к ключу настроек владельцем и группой веб-сервера: %1.</translation>
    </message>
    <message>
        <source>The settings were not saved: the file %1 of the settings key %2 could not be written: %3.</source>
        <translation>Настройки не сохранены: не удалось записать файл %1 ключа настроек %2: %3.</translation>
    </message>
    <message>
        <source>The settings were not saved: the file %1 of the settings key %2 could not be written.</source>
        <translation>Настройки не сохранены: не удалось записать файл %1 ключа настроек %2.</translation>
    </message>
    <message>
        <source>The web server&apos;s password file was not written: its folder %1 does not exist.</source>
        <translation>Файл паролей веб-сервера не записан: его папка %1 не существует.</translation>
    </message>
    <message>
        <source>The configuration was not migrated to the new port %1: there is no program %2.</source>
        <translation>Конфигурация не перенесена на новый порт %1: нет программы %2.</translation>
    </message>
    <message>
        <source>The configuration was not migrated to the new port %1: %2 was ended by signal %3.</source>
        <translation>Конфигурация не перенесена на новый порт %1: %2 прервана сигналом %3.</translation>
    </message>
    <message>
        <source>The configuration was not migrated to the new port %1: %2 ended with code %3.</source>
        <translation>Конфигурация не перенесена на новый порт %1: %2 завершилась с кодом %3.</translation>
    </message>
    <message>
        <source>The port stays %1.</source>
        <translation>Порт остаётся %1.</translation>
    </message>
    <message>
        <source>The login and the password were not saved either.</source>
        <translation>Логин и пароль тоже не сохранены.</translation>
    </message>
    <message>
        <source>The settings were not saved: the stored settings in the file %1 are damaged.</source>
        <translation>Настройки не сохранены: сохранённые настройки в файле %1 повреждены.</translation>
    </message>
    <message>
        <source>The settings were not saved: the damaged file of the stored settings %1 could not be replaced: %2.</source>
        <translation>Настройки не сохранены: не удалось заменить повреждённый файл сохранённых настроек %1: %2.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Vireo http server configurator</source>
        <translation>Настройка HTTP-сервера Вирео</translation>
    </message>
    <message>
        <source>Server IP address:</source>
        <translation>IP-адрес сервера:</translation>
    </message>
    <message>
        <source>Server port:</source>
        <translation>Порт сервера:</translation>
    </message>
    <message>
        <source>Database parameters</source>
        <translation>Параметры базы данных</translation>
    </message>
    <message>
        <source>IP address:</source>
        <translation>IP-адрес:</translation>
    </message>
    <message>
        <source>Port:</source>
        <translation>Порт:</translation>
    </message>
    <message>
        <source>Login:</source>
        <translation>Логин:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Пароль:</translation>
    </message>
    <message>
        <source>HTTP server parameters</source>
        <translation>Параметры HTTP-сервера</translation>
    </message>
    <message>
        <source>SaveConfig</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Create XML</source>
        <translation>Создать XML</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Закрыть</translation>
    </message>
    <message>
        <source>No internet addeess is provided!</source>
        <translation>Не указан интернет-адрес!</translation>
    </message>
    <message>
        <source>No login is provided!</source>
        <translation>Не указан логин!</translation>
    </message>
    <message>
        <source>The password may hold Latin letters, digits and signs only (Latin-1)!</source>
        <translation>Пароль может содержать только латинские буквы, цифры и знаки (Latin-1)!</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>The settings could not be read: no right to read the settings key %1? The form shows the defaults; a save replaces the stored values.</source>
        <translation>Настройки не прочитаны: нет прав на чтение ключа настроек %1? В форме значения по умолчанию; сохранение заменит сохранённые значения.</translation>
    </message>
    <message>
        <source>The form shows the defaults; a save replaces that file.</source>
        <translation>В форме значения по умолчанию; сохранение заменит этот файл.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Unsaved changes</source>
        <translation>Несохранённые изменения</translation>
    </message>
    <message>
        <source>Save parameters before quit?</source>
        <translation>Сохранить параметры перед выходом?</translation>
    </message>
    <message>
        <source>Start launcher</source>
        <translation>Запуск ServiceDeck</translation>
    </message>
    <message>
        <source>Do you want to start the Vireo Integration Server?</source>
        <translation>Запустить сервер интеграции Вирео?</translation>
    </message>
</context>
<context>
    <name>XmlDoc</name>
    <message>
        <source>longer than %1 characters</source>
        <translation>длиннее %1 символов</translation>
    </message>
    <message>
        <source>nested deeper than %1 elements</source>
        <translation>вложенность глубже %1 элементов</translation>
    </message>
</context>
</TS>
